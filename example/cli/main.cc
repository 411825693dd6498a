// quillon: the interactive console of the Quillon database.
#include "example/cli/monitor.h"

int main() { return cli::RunMonitor(); }
