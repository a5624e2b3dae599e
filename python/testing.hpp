// The hidden `ovrin_code._testing` module: core-side operations that the Python tests drive
// (event sources on the runtime, a gate and a long wait for the blocking bridge, calls into
// Python from the blocking pool, from a worker and during finalisation, record makers, argument
// probes and the Probe class over every wrapper of the kit). Not part of the module's public
// surface. Needs the interpreter lock.
#pragma once

#include "python/kit/python.hpp"

namespace ovrin::py {

// Creates the testing module and puts it into sys.modules as "ovrin_code._testing".
bool install_testing_module();

}  // namespace ovrin::py
