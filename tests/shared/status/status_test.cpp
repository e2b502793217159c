// The status file's text: what the service writes is what the readers get back, and a file
// that is not a status is said to be one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "shared/ServiceStatus.h"

namespace kavar::status {
namespace {

TEST(StatusText, EveryFigureComesBackAndErrorsKeepTheirLineBreaks) {
    TServiceStatus s;
    s.State = "running";
    s.Pid = 4321;
    s.Updated = 1765550000;
    s.CycleStarted = 1765549990;
    s.CycleEnded = 1765549995;
    s.SentToday = 12;
    s.Pending = -1;
    s.InDoubt = 2;
    s.ProviderCalls = 3;
    s.ProviderMedianMs = 182.5;
    s.DeliveryPoll = true;
    s.LastError = "Exception in open  ADO Connection.Kavar_SMS : \r\\no such file\nsecond line";
    s.Idle = {"TimerDelay is 0", "SVCKAVARSMS is 0"};
    const std::string text = FormatStatus(s);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0);

    TServiceStatus back;
    std::string error;
    ASSERT_TRUE(ParseStatus(text, back, error)) << error;
    EXPECT_EQ(FormatStatus(back), text);
    EXPECT_EQ(back.LastError, s.LastError);
    EXPECT_EQ(back.Idle, s.Idle);
    // The unknown Pending value of -1 must survive the round trip as -1.
    EXPECT_EQ(back.Pending, -1);
    EXPECT_DOUBLE_EQ(back.ProviderMedianMs, 182.5);

    // These texts are, in order: empty, without a state line, with a non-numeric pid, and with a
    // non-numeric latency; ParseStatus must reject each one.
    for (const char* bad :
         {"", "pid=1\n", "state=running\npid=12x\n", "state=running\nprovider_p95_ms=fast\n"})
        EXPECT_FALSE(ParseStatus(bad, back, error)) << bad;
}

TEST(StatusText, AFileOfAnEndedProcessOrOfNoneIsNotARunningService) {
    // mkdtemp fills in the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kavar-status-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    TStatusReading r = ReadStatus(folder, 0);
    EXPECT_FALSE(r.Found);
    EXPECT_NE(DescribeStatus(r, 0).find("There is no status file"), std::string::npos);

    TServiceStatus s;
    s.State = "running";
    s.Pid = 999999999;  // no such process
    WriteStatusFile(StatusFileName(folder), FormatStatus(s));
    r = ReadStatus(folder, 0);
    EXPECT_TRUE(r.Found);
    EXPECT_FALSE(r.Alive);
    EXPECT_NE(DescribeStatus(r, 0).find("state: not running"), std::string::npos);
    // After WriteStatusFile, no file named like the status file plus ".tmp" may remain beside it.
    EXPECT_FALSE(std::filesystem::exists(StatusFileName(folder) + ".tmp"));

    // Replacing the status file with text that is not a status must make ReadStatus report Found
    // as false and give an error.
    std::ofstream(StatusFileName(folder)) << "garbage";
    r = ReadStatus(folder, 0);
    EXPECT_FALSE(r.Found);
    EXPECT_NE(r.Error.find("is not a status"), std::string::npos) << r.Error;
    std::filesystem::remove_all(folder);
}

TEST(LatencyWindow, NearestRankOverTheLastHundredCalls) {
    TLatencyWindow w;
    // An empty window gives 0 for any percentile.
    EXPECT_EQ(w.Percentile(50), 0);
    for (int ms = 1; ms <= 150; ++ms) w.Add(ms);  // the first 50 fall out
    EXPECT_EQ(w.Count(), 100u);
    // The window holds 51..150; nearest rank p of 100 samples is the p-th smallest, so p50 is 100
    // and p95 is 145.
    EXPECT_EQ(w.Percentile(50), 100);
    EXPECT_EQ(w.Percentile(95), 145);
    EXPECT_EQ(w.Percentile(100), 150);
    TLatencyWindow one;
    one.Add(7);
    // With one sample, every rank falls on it.
    EXPECT_EQ(one.Percentile(95), 7);
}

TEST(Metrics, TheFiguresInTheTextFormat) {
    TServiceStatus s;
    s.State = "running";
    s.SentToday = 20;
    s.Pending = -1;
    const std::string text = MetricsText(s);
    EXPECT_NE(text.find("# TYPE kavar_up gauge\nkavar_up 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkavar_sent_today 20\n"), std::string::npos);
    // A figure not known yet is left out, not given as a number.
    EXPECT_EQ(text.find("kavar_pending_rows"), std::string::npos);
    // A state of "stopping" must give kavar_up 0.
    s.State = "stopping";
    EXPECT_NE(MetricsText(s).find("\nkavar_up 0\n"), std::string::npos);
}

}  // namespace
}  // namespace kavar::status
