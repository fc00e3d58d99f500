// Real time-series stores for tests and benchmarks: Debian's Prometheus (remote-write receiver
// on) and VictoriaMetrics, each started in the foreground on a free 127.0.0.1 port with a
// temporary data directory, stopped and removed on destruction.
#pragma once
