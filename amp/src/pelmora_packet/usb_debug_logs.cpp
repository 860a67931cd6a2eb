/*
 * Defines the two log streams with their mutexes and opens the files on demand, taking the trace
 * mutex and then each log's own in turn, so no two are held together.
 */
#include "src/pelmora_packet/usb_debug_logs.h"

#include "qdu_trace.h"

namespace DariduzUVO {

std::mutex usb_raw_log_mutex;
std::ofstream usb_raw_log;
std::mutex usb_pkt_log_mutex;
std::ofstream usb_pkt_log;

namespace {

void openLog(std::ofstream& log, const char* name) {
    // Reopening would truncate the file, so a later call must leave an open log alone.
    if (log.is_open()) return;
    log.open(name, std::ios::out | std::ios::trunc);
    if (log.is_open())
        log.clear();
    else
        log.setstate(std::ios::failbit);
}

}  // namespace

void open_usb_debug_logs() {
    {
        std::lock_guard<std::recursive_mutex> trace(qdu::trace_mutex_ref());
        if (!qdu::current_trace_stream()) return;
    }
    {
        std::lock_guard<std::mutex> lock(usb_raw_log_mutex);
        openLog(usb_raw_log, "usb_raw_log.txt");
    }
    // A parser of another amplifier may be writing its line meanwhile.
    std::lock_guard<std::mutex> lock(usb_pkt_log_mutex);
    openLog(usb_pkt_log, "usb_pkt_log.txt");
}

}  // namespace DariduzUVO
