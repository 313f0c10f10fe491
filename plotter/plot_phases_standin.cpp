// Stand-in for the phase methods until the table phases exist: each one
// refuses to run, so a started plot fails with a clear error and nothing is
// ever reported as plotted. A phase that lands takes its methods out of here.

#include <stdexcept>
#include <string>

#include "plotter/plotter.h"

namespace plotter {

namespace {

[[noreturn]] void phase_unavailable(const char* method) {
    throw std::runtime_error(std::string("plotting phase not available in this build: ") + method);
}

}  // namespace

#define PLOTTER_PHASE_STANDIN(name) \
    void Plotter::name(GPUPlotterSession*) { phase_unavailable(#name); }

PLOTTER_PHASE_STANDIN(build_table1)
PLOTTER_PHASE_STANDIN(write_table7_parks)

#define PLOTTER_TABLE_STANDINS(table)          \
    PLOTTER_PHASE_STANDIN(build_##table##_c10) \
    PLOTTER_PHASE_STANDIN(build_##table##_c11) \
    PLOTTER_PHASE_STANDIN(build_##table##_c12) \
    PLOTTER_PHASE_STANDIN(build_##table##_c13) \
    PLOTTER_PHASE_STANDIN(build_##table##_c14) \
    PLOTTER_PHASE_STANDIN(build_##table##_c15)

PLOTTER_TABLE_STANDINS(table2)
PLOTTER_TABLE_STANDINS(table3)
PLOTTER_TABLE_STANDINS(table4)
PLOTTER_TABLE_STANDINS(table5)
PLOTTER_TABLE_STANDINS(table6)
PLOTTER_TABLE_STANDINS(table7)

#undef PLOTTER_TABLE_STANDINS
#undef PLOTTER_PHASE_STANDIN

}  // namespace plotter
