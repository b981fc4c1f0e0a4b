#pragma once
// One thread for the whole process that makes child processes. Linux sends a
// child its parent-death signal (PR_SET_PDEATHSIG) when the thread that made
// it ends, not the process: a child that must not outlive this process (a
// server that never reads its input, a sandbox helper) is made by this one
// thread, which lives as long as the process. No signal is handled on it,
// nor, therefore, between fork and exec in a child it makes. A process
// forked from this one gets a thread of its own on first use.
#include <functional>

namespace tarvello {

// Runs job on the starter thread later; jobs run one after another, in the
// order they were posted. A job must not throw.
void post_to_process_starter(std::function<void()> job);

// Runs job on the starter thread and returns once it has run.
void run_on_process_starter(const std::function<void()>& job);

}  // namespace tarvello
