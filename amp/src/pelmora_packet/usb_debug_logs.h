// The process-wide USB debug logs of the Nixo family, in the working
// directory: "usb_pkt_log.txt" gets one line per packet a parser reads,
// "usb_raw_log.txt" is created and stays empty. Both open only while tracing
// is on.
#pragma once

#include <fstream>
#include <mutex>

namespace DariduzUVO {

extern std::mutex usb_raw_log_mutex;
extern std::ofstream usb_raw_log;
extern std::mutex usb_pkt_log_mutex;  // held around each packet line
extern std::ofstream usb_pkt_log;

// With the trace stream open, creates or empties both files and leaves them
// open; files already open stay as they are. A file that cannot be opened
// leaves its stream failed, so its writes are dropped. Never fails.
void open_usb_debug_logs();

}  // namespace DariduzUVO
