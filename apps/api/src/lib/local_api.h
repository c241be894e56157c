#pragma once
// The local API as the program serves it: every module's routes over the one runtime getter, and
// the providers route answered from the runtime's provider registry.
#include "http/router.h"
#include "jobs/runtime.h"
#include "lib/router.h"
#include "runtime/task.h"

namespace lib {

// `getter` is the process-wide runtime in the program; tests give their own cell. Fields left
// empty in `services` take api_router's defaults, the providers source excepted.
http::Router local_api_router(rt::Executor executor, jobs::runtime::Getter getter, RouterServices services = {});

}  // namespace lib
