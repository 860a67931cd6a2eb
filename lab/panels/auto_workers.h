// Worker threads of the automatic procedures: each run() makes its library
// calls with the arguments fixed at construction and drops the results
// (failures reach the program through the library's error callback).
#pragma once

#include <QThread>

class AutoArtifactThread : public QThread {
public:
    AutoArtifactThread(int handle, double v_hold, double t_hold, double v_step, double t_step, int iterations,
                       int unused_stimulus_index);
    ~AutoArtifactThread() override;

    const int handle;
    const double v_hold, t_hold, v_step, t_step;
    const int iterations;
    const int unused_stimulus_index;

protected:
    void run() override;
};

class AutoCalibrateThread : public QThread {
public:
    AutoCalibrateThread(int handle, bool flag);
    ~AutoCalibrateThread() override;

    const int handle;
    const bool flag;

protected:
    void run() override;
};

class AutoCalibrateCurrentThread : public QThread {
public:
    AutoCalibrateCurrentThread(int handle, bool flag);
    ~AutoCalibrateCurrentThread() override;

    const int handle;
    const bool flag;

protected:
    void run() override;
};

class AutoOffsetThread : public QThread {
public:
    explicit AutoOffsetThread(int handle);
    ~AutoOffsetThread() override;

    const int handle;

protected:
    void run() override;
};

struct AutoCompArgs {
    double v_hold = 0.0;
    double t_hold = 0.0;
    double v_step = 0.0;
    double t_step = 0.0;
    bool leak = false;
    bool digital_leak = false;
    bool cfast = false;
    bool cslow_a = false;
    bool cslow_b = false;
    bool cslow_c = false;
    bool cslow_d = false;
    bool artifact = false;
    double bias = 0.0;
    int iterations = 1;
    int stimulus_index = 0;
};

class AutoCompThread : public QThread {
public:
    AutoCompThread(int handle, const AutoCompArgs& args);
    ~AutoCompThread() override;

    const int handle;
    const AutoCompArgs args;

protected:
    void run() override;
};
