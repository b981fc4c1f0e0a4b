#pragma once
// The unwind with which the C library ends a thread (pthread_exit; a Python
// interpreter that finalises ends its other threads this way) runs through
// every frame of the thread. A catch (...) that meets it must rethrow it (or
// never return): swallowing it aborts the process.
//
// Handlers tell it apart inside catch (...), not with the compiler's
// catch (abi::__forced_unwind&): that unwind is no C++ exception, so the
// runtime has no object for the handler's reference and binds it to null,
// which UndefinedBehaviorSanitizer reports at every such exit. catch (...)
// binds nothing.
#include <exception>

namespace tarvello {

// True inside a catch (...) handler when what it caught is the unwind that
// ends the thread: the runtime gives no exception_ptr for an exception that
// is not C++'s own.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace tarvello
