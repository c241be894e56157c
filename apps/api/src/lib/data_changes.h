#pragma once
// The process-wide notice that stored data changed. The stores raise it once a change is durable
// (a job written, saved jobs or recordings removed, settings saved); the tasks that mirror stored
// data (the job-status relay, the pages, the account sync) subscribe to it. It tells only that
// something changed, never what: a subscriber woken late sees one notice for many changes.
// Raising never waits and never fails, from any thread or task.
#include "runtime/task.h"

#include <cstdint>

namespace lib {

// Counts the change and wakes every subscriber waiting for one.
void notify_data_changed();

// How many changes were announced in this process so far.
std::uint64_t data_change_generation();

class DataChangeSubscription {
public:
    // Whether a change came after the last one this subscription took; never waits.
    bool changed() const;
    // Waits until a change comes after the last one taken, takes every change so far and answers
    // the generation it reached. At once when one came already.
    rt::Task<std::uint64_t> next();

private:
    friend DataChangeSubscription subscribe_data_changed();
    explicit DataChangeSubscription(std::uint64_t seen) : seen_(seen) {}
    std::uint64_t seen_ = 0;
};

// A subscription that counts every change before the call as taken, so that only later ones wake it.
DataChangeSubscription subscribe_data_changed();

}  // namespace lib
