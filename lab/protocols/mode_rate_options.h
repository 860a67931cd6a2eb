// The "Mode/Rate Options" page of the protocol editor: acquisition mode,
// trial hierarchy, start-to-start intervals, sampling rate, averaging and the
// limit of a gap-free recording.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>

struct AmpProperties;
class Protocol;
namespace Ui {
class ModeRateOptions;
}

// The time-limit text split at '-', ':', ',' and '.' into hours, minutes,
// seconds and fraction digits (missing pieces 0; a leading '-' negates;
// minutes and seconds above 59 carry). False, with duration untouched, for a
// piece that is no number or a value out of range.
bool parse_time_limit(const QString& text, std::chrono::microseconds& duration);

class ModeRateOptions : public QWidget {
    Q_OBJECT
public:
    explicit ModeRateOptions(QWidget* parent = nullptr);
    ~ModeRateOptions() override;

    // Keeps amp (not owned) and lists 16 rates from its fastest down by halves.
    void setAmp(const AmpProperties* amp);
    void loadProtocol(const Protocol* protocol);
    void storeProtocol(Protocol* protocol) const;

private slots:
    void on_radioButton_TimeLimit_toggled(bool);
    void on_radioButton_DiskLimit_toggled(bool);
    void on_radioButton_Episodic_toggled(bool);
    void on_radioButton_GapFree_toggled(bool);

private:
    std::unique_ptr<Ui::ModeRateOptions> ui;
    const AmpProperties* amp = nullptr;
};
