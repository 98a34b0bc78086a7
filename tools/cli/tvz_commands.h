// The subcommands of tvz, one entry point each, as the dispatch in main
// calls them; each returns the process's exit code.
#pragma once

#include "tvz_options.h"

namespace tvz {

int run_send(const Options& o);
int run_recv(const Options& o);
int run_stats(const Options& o);
int run_gateway(const Options& o);
int run_serve(const Options& o);

}  // namespace tvz
