// Registration of writers and readers in this library's handle tables, for callers
// that build the object themselves (tests with in-memory files).
#pragma once

#include <memory>

class qrf_writer;
class qrf_reader;

// The handle of the slot that now holds the object, or -1 (object destroyed) when the table is full.
int qrf_register_writer(std::unique_ptr<qrf_writer> writer);
int qrf_register_reader(std::unique_ptr<qrf_reader> reader);
qrf_writer *qrf_find_writer(int handle);
qrf_reader *qrf_find_reader(int handle);
