// The "Inputs", "Outputs" and "Triggers" pages of the protocol editor. Each
// copies a few protocol fields into its widgets and back when asked.
#pragma once

#include <QWidget>
#include <memory>

struct AmpProperties;
class Protocol;
class QEvent;
namespace Ui {
class ProtocolInputs;
class ProtocolOutputs;
class Triggers;
}  // namespace Ui

class ProtocolInputs : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolInputs(QWidget* parent = nullptr);
    ~ProtocolInputs() override;
    void setAmp(const AmpProperties*) {}
    void loadProtocol(const Protocol* protocol);
    void storeProtocol(Protocol* protocol) const;

private:
    std::unique_ptr<Ui::ProtocolInputs> ui;
};

class ProtocolOutputs : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolOutputs(QWidget* parent = nullptr);
    ~ProtocolOutputs() override;
    // The Cmd 0 box spans the amplifier's stimulus range in millivolts.
    void setAmp(const AmpProperties* amp);
    void loadProtocol(const Protocol* protocol);
    void storeProtocol(Protocol* protocol) const;

private:
    std::unique_ptr<Ui::ProtocolOutputs> ui;
    bool has_amp = false;
    // Without an amplifier: the level as loaded and the box value it gave,
    // so that a level the box cannot show is stored back unchanged.
    double loaded_holding = 0;
    double loaded_box_value = 0;
    bool holding_loaded = false;
};

class Triggers : public QWidget {
    Q_OBJECT
public:
    explicit Triggers(QWidget* parent = nullptr);
    ~Triggers() override;
    void setAmp(const AmpProperties*) {}
    void loadProtocol(const Protocol* protocol);
    void storeProtocol(Protocol* protocol) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::Triggers> ui;
};
