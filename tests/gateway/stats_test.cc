/*
 * Fills one GatewayStats with a little of every kind of count and renders it. The test then looks
 * for the expected series lines in the text. It also writes the text to a temporary file and pipes
 * that file through promtool, which must accept it. Histogram buckets are cumulative, so the 0.003
 * s write appears in every bucket from le="0.005" up. The 42 s write lies past le="10" and shows
 * only under le="+Inf", which reads 2.
 */
#include "gateway/stats.h"

#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"
#include "temp_dir.h"

namespace agent::gateway {
namespace {

// The exposition must be one promtool accepts, whatever has been counted, and show the counts.
TEST(GatewayStatsTest, ExpositionPassesPromtoolAndShowsCounts) {
  GatewayStats stats;
  stats.ValuesReceived("update", 1000);
  stats.SamplesWritten(990);
  stats.SamplesRefused("out_of_order", 7);
  stats.Mapped({.non_finite = 2, .bad_timestamp = 1, .bad_tags = 3, .labels_cut = 4});
  stats.StoreAnswered("204");
  stats.StoreAnswered("timeout");
  stats.WriteTook(0.003);
  stats.WriteTook(42);
  stats.WritesInFlight(2);
  stats.Call("update", "accepted");
  stats.Call("string_update", "refused_token");
  const std::string text = stats.Render();

  for (const char* want : {
           "kestrel3_gateway_samples_written_total 990\n",
           "kestrel3_gateway_samples_refused_total{reason=\"out_of_order\"} 7\n",
           "kestrel3_gateway_values_dropped_total{reason=\"non_finite\"} 2\n",
           "kestrel3_gateway_calls_total{method=\"string_update\",outcome=\"refused_token\"} 1\n",
           "kestrel3_gateway_write_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "kestrel3_gateway_write_duration_seconds_bucket{le=\"10\"} 1\n",
           "kestrel3_gateway_write_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "kestrel3_gateway_writes_in_flight 2\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from\n" << text;
  }

  // promtool exits 0 with nothing to say when the text parses and passes its lint.
  testing::TempDir dir;
  const std::string file = dir.Write("metrics.txt", text);
  // The file path is passed as $0 of the sh -c script, and exec makes the exit status promtool's
  // own.
  testing::RunResult r = testing::RunToEnd(
      {"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nexposition:\n" << text;
}

}  // namespace
}  // namespace agent::gateway
