// Worker that empties a store and sizes it for sample_count zero samples per
// channel with fresh min/max levels and zeroed write positions.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"

#include <vector>

class CaptureData;

class StepScanThread : public HandOverThread {
    Q_OBJECT
public:
    using HandOverThread::HandOverThread;
    ~StepScanThread() override;

    void setData(CaptureData* data_new) { data = data_new; }
    void setSampleCount(int count) { sample_count = count; }
    void setChannelCount(int count);
    std::vector<int>* getPositions() { return &positions; }

signals:
    void updateData();
    void playbackDone();

protected:
    void run() override;

private:
    CaptureData* data = nullptr;
    std::vector<int> positions;
    int channel_count = 0;
    int sample_count = 0;
};
