/*
 * Checks how the progress of a task is counted, printed and posted to a window. The counters are
 * shared by the whole process, so a test that uses them calls InitProgress first, then sets the
 * step total and the sub-steps, and only then prints or posts. The arithmetic is tested apart from
 * this, on a local state.
 */
#include "ScanPrep/Progress.h"

#include "Platform/Messages.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The fraction is the part of the current sub-step that is done; the last two fields are the
// expected percentages.
struct PercentCase {
    uint32_t stepTotal, step, subTotal, sub;
    double fraction;
    int32_t stepPercent, subPercent;
};

class ProgressArithmetic : public ::testing::TestWithParam<PercentCase> {};

TEST_P(ProgressArithmetic, TruncatesTowardZero)
{
    const PercentCase& c = GetParam();
    ProgressState s;
    s.stepTotal = c.stepTotal;
    s.step = c.step;
    s.subStepTotal = c.subTotal;
    s.subStep = c.sub;
    EXPECT_EQ(StepPercent(s), c.stepPercent);
    EXPECT_EQ(SubStepPercent(s, c.fraction), c.subPercent);
}

// The sub-step percent is ((sub - 1 + fraction) / subTotal + step - 1) / stepTotal, cut off and
// not rounded. Step 2 of 2 with half of sub-step 1 of 7 gives (0.5 / 7 + 1) / 2 = 0.5357, so 53.
INSTANTIATE_TEST_SUITE_P(Table, ProgressArithmetic,
                         ::testing::Values(PercentCase{1, 1, 7, 1, 0.0, 100, 0},
                                           PercentCase{3, 1, 7, 1, 1.0, 33, 4},     // (1/7)/3
                                           PercentCase{3, 2, 7, 7, 1.0, 66, 66},
                                           PercentCase{2, 1, 7, 1, 1.0, 50, 7},     // 7.14
                                           PercentCase{2, 2, 7, 1, 0.5, 100, 53},   // 53.57
                                           PercentCase{2, 1, 7, 7, 1.0, 50, 50},
                                           PercentCase{4, 4, 2, 2, 1.0, 100, 100},
                                           // Before the first sub-step and with fractions
                                           // out of range the percent stays within 0..100.
                                           PercentCase{2, 1, 7, 0, 0.0, 50, 0},
                                           PercentCase{1, 1, 1, 1, 5.0, 100, 100},
                                           PercentCase{1, 1, 1, 1, -1.0, 100, 0}));

TEST(Progress, CountersNeverPassTheirTotals)
{
    InitProgress(0);
    SetStepTotal(2);
    NextStep();
    NextStep();
    NextStep();
    EXPECT_EQ(Progress().step, 2u);
    // The second argument is the sub-step to start from; with 0, two calls reach the total and the
    // other three change nothing.
    BeginSubSteps(2, 0);
    for (int i = 0; i < 5; ++i)
        NextSubStep();
    EXPECT_EQ(Progress().subStep, 2u);
}

TEST(Progress, FinishSubStepPrintsTheFractionOfTheTask)
{
    InitProgress(0);
    // No NextStep is needed here: the first step is already current once the total is set.
    SetStepTotal(1);
    BeginSubSteps(7, 2);
    const std::string out = testsupport::CaptureStdout([] { FinishSubStep(); });
    // Sub-step 2 of 7 finished in a task of one step is 2 / 7 = 0.2857. Below, all seven sub-steps
    // of the first of two steps give 0.50.
    EXPECT_EQ(out, "Progress: 0.29\n");
    SetStepTotal(2);
    BeginSubSteps(7, 7);
    EXPECT_EQ(testsupport::CaptureStdout([] { FinishSubStep(); }), "Progress: 0.50\n");
}

TEST(Progress, ConsoleLines)
{
    const std::string out = testsupport::CaptureStdout([] {
        PrintMessage(L"Loading \u00e4");
        PrintError("Laser binary corrupted");
        PrintMessageF("%u profiles loaded", 12u);
    });
    // Wide text comes out as UTF-8, each message gets its own line, and errors go to standard
    // output too.
    EXPECT_EQ(out, "Loading \xc3\xa4\nERROR: Laser binary corrupted\n12 profiles loaded\n");
}

TEST(Progress, PostsTheThreeTaskMessagesToTheWindow)
{
    platform::MessageEndpoint endpoint;
    ASSERT_TRUE(endpoint.Create()) << endpoint.LastError();
    InitProgress(endpoint.Handle());
    SetStepTotal(3);
    PostStepProgress();
    BeginSubSteps(2, 1);
    PostSubStepProgress(0.5);
    // This call also prints, so its output is captured to keep it out of the test log.
    testsupport::CaptureStdout([] { ReportTaskFinished(); });
    PostTaskError();
    std::vector<platform::Message> got;
    platform::Message m;
    // The loop ends at the first wait that brings no message, so an unexpected extra one would be
    // counted too.
    while (endpoint.Receive(m, 200))
        got.push_back(m);
    ASSERT_EQ(got.size(), 4u);
    // The messages carry the sender's process id, which lets a window tell apart several running
    // tasks.
    const uint64_t pid = static_cast<uint64_t>(getpid());
    EXPECT_EQ(got[0].message, WM_TASK_PROGRESS);
    EXPECT_EQ(got[0].wParam, pid);
    EXPECT_EQ(got[0].lParam, 33);
    EXPECT_EQ(got[1].lParam, 8);  // (0.5 / 2) / 3
    EXPECT_EQ(got[2].message, WM_TASK_FINISHED);
    EXPECT_EQ(got[2].lParam, 0);
    EXPECT_EQ(got[3].message, WM_TASK_ERROR);
    EXPECT_EQ(got[3].wParam, pid);
}

TEST(Progress, NothingIsPostedWithoutAWindow)
{
    platform::MessageEndpoint endpoint;
    ASSERT_TRUE(endpoint.Create());
    // The endpoint exists, but its handle isn't passed on, so nothing may arrive.
    InitProgress(0);
    PostStepProgress();
    PostTaskError();
    platform::Message m;
    EXPECT_FALSE(endpoint.Receive(m, 50));
}

}  // namespace
