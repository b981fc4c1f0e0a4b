#pragma once
// One Python thread state per native thread, kept for the thread's whole life.
//
// pybind11's gil_scoped_acquire on a thread without a thread state makes one
// and deletes it again on every call, which costs tens of microseconds. Threads
// the module or the engine own (engine worker pools, the tool pool) keep one
// instead: made when the thread first needs it (or when it starts) and deleted
// when the thread ends.
namespace tarvello::pybind {

// Gives the calling thread a Python thread state that outlives the current
// GIL hold. Without the GIL: takes it briefly. Does nothing when the thread
// has one already, or once the interpreter is shutting down.
void keep_python_thread_state();

// Deletes the state kept by keep_python_thread_state, taking the GIL to do so;
// once the interpreter is shutting down the state is left to its teardown.
// Call without the GIL, from the thread that kept it, at the end of its life.
// Not noexcept on purpose: taking the GIL during finalisation may end the
// thread by unwinding it.
void drop_python_thread_state();

}  // namespace tarvello::pybind
