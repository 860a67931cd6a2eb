// okCUsbFrontPanelDebug: the one object through which an FPGA board is reached.
//
// It wraps a device object of the board library, serialises every call into
// the library for this device (deviceMutex), defers pipe writes to its own
// worker thread (merging consecutive writes to one pipe, performed in queue
// order after 1 ms without a new write), makes every synchronous operation
// wait until all earlier deferred writes have reached the device, and, when
// logging, writes every transfer in hexadecimal to "hw_log.txt" (the main
// log) and the samples of pipe 0xA0 to "hw_log_block_pipe_out_a0.txt".
//
// Threads: any thread may call any operation; the worker runs from
// construction to destruction. Locks: the worker takes deviceMutex before
// queueMutex; nothing else holds both. logMutex is taken last: after
// deviceMutex where both are held, never while waiting for another lock.
// transferMutex and acquisitionMutex
// belong to the users (the driver) and are never taken here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_api.h"

namespace DariduzUVO {

class okCUsbFrontPanelDebug {
public:
    // Creates the library's device object (the library must be loaded, else
    // every operation fails) and starts the worker.
    okCUsbFrontPanelDebug(const std::string& logFileName, bool logging);
    ~okCUsbFrontPanelDebug();
    okCUsbFrontPanelDebug(const okCUsbFrontPanelDebug&) = delete;
    okCUsbFrontPanelDebug& operator=(const okCUsbFrontPanelDebug&) = delete;

    // Direct device operations.
    int GetDeviceCount();
    std::string GetDeviceListSerial(int index);
    int OpenBySerial(const std::string& serial);  // 0 on success
    std::string GetSerialNumber();
    std::string GetDeviceID();
    int ResetFPGA();
    int ConfigureFPGA(const std::string& path);  // 0 on success
    // The clock chip: read its configuration, set VCO P and Q, output 0 from
    // source 0 and enabled, write it back.
    void ConfigurePLL(int p, int q);

    // Transfers.
    int WriteToBlockPipeIn(int ep, int blockSize, long length, const unsigned char* data, bool deferred = true);
    int WriteToPipeIn(int ep, long length, const unsigned char* data, bool deferred = true);
    long ReadFromBlockPipeOut(int ep, int blockSize, long length, unsigned char* data);
    long ReadFromPipeOut(int ep, long length, unsigned char* data);
    int ActivateTriggerIn(int ep, int bit);
    unsigned GetWireOutValue(int ep);
    void UpdateWireOuts();
    int SetWireInValue(int ep, unsigned value, unsigned mask);
    void UpdateWireIns();
    void UpdateTriggerOuts();

    // Writes text unchanged into both logs (no time stamp, no line end).
    void logText(const std::string& text);
    void logMessage(const std::string& text) { logText(text); }

    // Returns once every write deferred so far has been performed.
    void waitForDeferredTransfers();

    std::mutex& transferMutex() { return transferLock; }
    // Held, it keeps the worker from taking the queued writes (and every
    // direct device operation waits): what is queued meanwhile goes as one batch.
    std::mutex& deviceAccessMutex() { return deviceMutex; }
    std::mutex& acquisitionMutex() { return acquisitionLock; }
    bool isLogging() const { return logging; }

    // Log dumps (exposed for tests).
    static std::string writeDump(const unsigned char* data, long length);
    static std::string readDump(const unsigned char* data, long length);
    static std::string sampleDump(const unsigned char* data, long length);

private:
    struct DeferredTransfer {
        int kind;  // 0 pipe write, 1 block-pipe write
        int epAddr;
        int blockSize;
        std::vector<unsigned char> data;
    };

    void queue(int kind, int ep, int blockSize, long length, const unsigned char* data);
    void operator()();
    void performDeferredTransfers();
    void writeTimestamp();  // logMutex held

    okFrontPanel_HANDLE device = nullptr;
    std::chrono::steady_clock::time_point startClock;
    std::ofstream log;
    std::ofstream blockPipeOutLog;
    const bool logging;
    std::mutex logMutex;  // keeps the entries of different threads apart
    std::mutex deviceMutex;
    std::thread worker;
    bool stopWorker = false;
    bool performing = false;  // the worker is performing a batch it took from `deferred`
    std::deque<DeferredTransfer> deferred;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::mutex transferLock;
    std::mutex acquisitionLock;
};

}  // namespace DariduzUVO
