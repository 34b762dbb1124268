// Stop signals of the agent process: SIGINT, SIGTERM and SIGABRT.
//
// BlockStopSignals must run on the main thread before any other thread
// starts, so that every thread inherits the mask and the signals reach only
// the one signal thread, which takes them with sigwait. Until DeliverTo is
// called the signal thread ends the process as the signal's default action
// would; afterwards it offers each signal to the one-slot signal queue and
// drops it when the slot is taken.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/os_error.h"

namespace merrow::agent {

// One slot of signal numbers, read by the main thread's leadership loop.
using SignalQueue = base::Channel<int>;

std::shared_ptr<SignalQueue> NewSignalQueue();

// Blocks SIGINT, SIGTERM and SIGABRT in the calling thread.
void BlockStopSignals();

// Starts the signal thread (once per process; it runs until the process
// ends). Call after BlockStopSignals.
void StartSignalThread();

// From now on signals go into `queue` instead of ending the process.
void DeliverSignalsTo(std::shared_ptr<SignalQueue> queue);

// "interrupt", "terminated", "aborted" for the stop signals.
using base::SignalName;

}  // namespace merrow::agent
