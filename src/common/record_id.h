// Stable ids of the records that others refer to (targets): written once into the record, never
// derived from what the user edits later.
#pragma once

#include <string>

#include "common/record.h"

namespace talvex {

// Sixteen random hex digits.
std::string new_record_id();

// The record's `id`. A record that holds none (a file written before ids, one this program does
// not write back) gets one derived from its content: the same record gives the same id in every
// process, so what waits for it on disk finds it again.
std::string record_id(const Record& record);

// Gives each object of the list that lacks an id its `record_id`, and the later of two that share
// one a fresh id. Every other key stays as it is. Whether anything changed.
bool assign_record_ids(Record& list);

}  // namespace talvex
