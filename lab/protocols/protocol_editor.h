// The protocol editor: the mode/rate, inputs, outputs, triggers, comments and
// waveform pages of one protocol. It copies values between a protocol and its
// pages only when asked and never touches a file.
#pragma once

#include <QWidget>
#include <memory>

struct AmpProperties;
class ProgramSettings;
class Protocol;
class ProtocolWaveform;
namespace Ui {
class ProtocolEditor;
}

class ProtocolEditor : public QWidget {
    Q_OBJECT
public:
    ProtocolEditor(QWidget* parent, ProgramSettings* settings);
    ~ProtocolEditor() override;

    void setAmp(const AmpProperties* amp);
    void loadProtocol(const Protocol* protocol);
    void storeProtocol(Protocol* protocol) const;
    bool wasSaved() const { return saved; }
    ProtocolWaveform* waveformPage() const { return waveform; }

signals:
    void close_me();
    void saveProtocol();

private slots:
    void on_pushButton_SaveAndExit_clicked();
    void on_pushButton_Cancel_clicked();

private:
    std::unique_ptr<Ui::ProtocolEditor> ui;
    ProtocolWaveform* waveform;
    ProgramSettings* settings;
    const AmpProperties* amp = nullptr;
    bool saved = false;
};
