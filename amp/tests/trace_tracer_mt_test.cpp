/*
 * Lets eight threads trace into one file at the same time and then checks the file line by line.
 * traced_call writes a known mix of entry, exit, error and message lines, and each carries the
 * thread number, so a line can be assigned to its thread and its printed id compared. A line that
 * fits none of the expected forms counts as mixed output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdu_trace.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;

// Line of the QDU_THROW in traced_call, seven lines further down. The expected throw-site text is
// built from it, so adding or removing a line in between, even a comment, means changing the 7.
constexpr int kThrowLine = __LINE__ + 7;

int traced_call(int thread, int call, int* result) {
    QDU_TRACE_CALL("thread, call, result", thread, call, result);
    *result = call * 2;
    if (call % 10 == 9) {
        try {
            QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
        } catch (PELMORA_ERRNUM e) {
            // The thread number is passed in place of a handle, so error lines can be assigned to
            // a thread as well.
            qdu::write_error_line(thread, e);
        }
    }
    // Call 0 counts too, so 200 calls give 29 messages: 0, 7, and so on up to 196.
    if (call % 7 == 0) QDU_TRACE_MESSAGE("thread", thread, "call", call);
    return 0;
}

TEST(TracerThreads, LinesNeverMixAndEachThreadKeepsOneId) {
    const fs::path dir = pelmora_test::makeTempDir("trace_mt_");
    ASSERT_FALSE(dir.empty());
    const fs::path file = dir / "trace.txt";
    qdu::open_trace_file(file.string());

    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    // Every thread stays alive until all have traced, so live threads are compared.
    std::barrier done(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &done] {
            for (int i = 0; i < kCalls; ++i) {
                int result = 0;
                traced_call(t, i, &result);
            }
            done.arrive_and_wait();
        });
    }
    // After the joins the threads' exit lines are written, so the file can be closed and read.
    for (std::thread& thread : threads) thread.join();
    qdu::close_trace_file();

    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "PelmoraAmp v0.119.54");

    // In all three patterns group 1 is the printed thread id and group 2 the thread number. The
    // reading loop relies on that.
    const std::regex entry_or_exit("tid=(0x[0-9a-f]+); ts=[0-9.e+-]+; (?:Enter: |Exit:  )traced_call\\("
                                   "thread=([0-9]+), call=([0-9]+), result=[0-9]+\\(0x[0-9a-f]+\\)\\);");
    const std::regex message("tid=(0x[0-9a-f]+); ts=[0-9.e+-]+; [^,]+, [0-9]+, traced_call, "
                             "thread, ([0-9]+), call, ([0-9]+)");
    const std::regex error_line("thread_id = (0x[0-9a-f]+)\tERROR:\\(([0-9]+), "
                                "PELMORA_ERR_DEVICE_CONTENTION\\);");
    // A throw-site text has no line end: the next line of any thread continues it.
    const std::string throw_site =
        std::string(__FILE__) + ", " + std::to_string(kThrowLine) + ", traced_call, throwing from here";
    int throw_sites = 0;
    std::map<int, std::set<std::string>> ids_of_thread;
    std::map<int, int> lines_of_thread;
    std::smatch m;
    while (std::getline(in, line)) {
        // A loop and not a single test, because several threads can throw before one of them
        // writes a line end. The texts then stand one after another in front of the same line.
        while (line.rfind(throw_site, 0) == 0) {
            ++throw_sites;
            line.erase(0, throw_site.size());
        }
        if (std::regex_match(line, m, entry_or_exit) || std::regex_match(line, m, message) ||
            std::regex_match(line, m, error_line)) {
            const int thread = std::stoi(m[2]);
            ids_of_thread[thread].insert(m[1]);
            ++lines_of_thread[thread];
        } else {
            ADD_FAILURE() << "mixed or malformed line: " << line;
        }
    }
    std::set<std::string> all_ids;
    // With 200 calls each thread must own 449 lines: 400 for entry and exit, 20 errors and 29
    // messages.
    for (int t = 0; t < kThreads; ++t) {
        // Entry and exit per call, an error line per tenth call, a message per seventh.
        EXPECT_EQ(lines_of_thread[t], 2 * kCalls + kCalls / 10 + (kCalls + 6) / 7) << "thread " << t;
        ASSERT_EQ(ids_of_thread[t].size(), 1u) << "thread " << t;
        all_ids.insert(*ids_of_thread[t].begin());
    }
    // A set drops duplicates, so eight entries mean that no two threads shared an id.
    EXPECT_EQ(all_ids.size(), static_cast<std::size_t>(kThreads));
    // 20 throws in each of 8 threads make 160.
    EXPECT_EQ(throw_sites, kThreads * (kCalls / 10));
    fs::remove_all(dir);
}

}  // namespace
