// What every frame source shares: the newest-frame hand-over and its counts, the pairing of the
// two controls over one device (and a device that cannot be made), and acquisition times in the
// run log's clock.
#include "sources/SourceDevice.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

const CLSID kAutomateClsid = {0xb11b94f1, 0x185b, 0x461f, {0xb3, 0x1e, 0xee, 0xa7, 0xe1, 0x27, 0x5a, 0xeb}};
const CLSID kReceiverClsid = {0x41b40ecd, 0x6ae5, 0x4968, {0xbe, 0x9d, 0xcb, 0x32, 0x7d, 0x82, 0x71, 0x26}};

class CountingSite : public IControlSite {
 public:
  void FireEvent(DISPID dispid) override {
    if (dispid == 1) ++events;
  }
  std::atomic<int> events{0};
};

// A source whose producer publishes exactly the frames a test asks for, one byte each.
class ScriptedSource : public SourceDevice {
 public:
  ~ScriptedSource() override { StopProducer(); }

  // Publishes frames labelled first.. first+count-1 and waits until they are out.
  void Publish(int first, int count) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Next = first;
    m_Remaining = count;
    m_Changed.notify_all();
    m_Changed.wait(lock, [this] { return m_Remaining == 0; });
  }

 private:
  void Produce() override {
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
      m_Changed.wait(lock, [this] { return m_Remaining > 0 || m_Stop; });
      if (m_Stop) return;
      SourceFrame* frame = BeginFrame(nullptr);
      frame->info.assign(40, 0);
      frame->bits.assign(1, static_cast<unsigned char>(m_Next++));
      frame->acquisitionTime = "label " + std::to_string(frame->bits[0]);
      PublishFrame(frame);
      if (--m_Remaining == 0) m_Changed.notify_all();
    }
  }
  void InterruptProducer() override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stop = true;
    m_Changed.notify_all();
  }
  std::string CountsLine(const SourceCounts& counts) const override {
    return "Scripted: " + std::to_string(counts.produced) + " frames";
  }

  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  int m_Next = 0;
  int m_Remaining = 0;
  bool m_Stop = false;
};

std::shared_ptr<ScriptedSource> lastScripted;
std::shared_ptr<SourceDevice> MakeScripted() {
  lastScripted = std::make_shared<ScriptedSource>();
  return lastScripted;
}
int failedFactoryCalls = 0;
std::shared_ptr<SourceDevice> MakeNothing() {
  ++failedFactoryCalls;
  return nullptr;
}

bool Call(IControlObject& control, DISPID dispid, std::vector<VARIANT> args = {}, VARIANT* result = nullptr) {
  VARIANT ignored;
  return control.Invoke(dispid, args, result ? result : &ignored);
}

std::string AcquisitionTime(IControlObject& receiver) {
  VARIANT text;
  Call(receiver, 12, {}, &text);
  return text.bstrVal;
}

TEST(SourceDeviceTest, NewestFrameIsHandedOverAndReplacedOnesCountAsDropped) {
  CountingSite site;
  auto automate = CreateSourceControl(kAutomateClsid, &MakeScripted);
  auto receiver = CreateSourceControl(kReceiverClsid, &MakeScripted);
  receiver->SetSite(&site);
  ASSERT_TRUE(Call(*automate, 1));
  ASSERT_TRUE(Call(*automate, 32, {VARIANT::Text("stream"), VARIANT::Short(0), VARIANT::Long(0), VARIANT::Text(""), VARIANT::Short(0)}));
  ASSERT_TRUE(Call(*automate, 34));
  VARIANT opened;
  ASSERT_TRUE(Call(*receiver, 1, {VARIANT::Text("stream")}, &opened));
  ASSERT_EQ(opened.lVal, 1);

  std::chrono::steady_clock::time_point arrival;
  EXPECT_FALSE(GetHandedOutFrameArrival(&arrival)) << "no frame in the viewer's hands yet";
  lastScripted->Publish(10, 2);  // the viewer takes none of them: one event, two replaced
  const auto beforeNewest = std::chrono::steady_clock::now();
  lastScripted->Publish(12, 1);
  EXPECT_EQ(site.events, 1);
  EXPECT_EQ(AcquisitionTime(*receiver), "label 12");
  // The frame in hand arrived when it was published, after the event that announced frame 10.
  ASSERT_TRUE(GetHandedOutFrameArrival(&arrival));
  EXPECT_GE(arrival, beforeNewest);
  EXPECT_LE(arrival, std::chrono::steady_clock::now());
  lastScripted->Publish(20, 2);  // the frame in hand stays valid until FrameDone
  EXPECT_EQ(AcquisitionTime(*receiver), "label 12");
  EXPECT_EQ(site.events, 2);
  ASSERT_TRUE(Call(*receiver, 4));
  EXPECT_EQ(AcquisitionTime(*receiver), "label 21");

  SourceCounts counts;
  ASSERT_TRUE(GetSourceCounts(&counts));
  EXPECT_EQ(counts.produced, 5);
  EXPECT_EQ(counts.dropped, 3);
  EXPECT_EQ(counts.rejected, 0);
}

TEST(SourceDeviceTest, ADeviceThatCannotBeMadeRefusesBothControlsAndIsTriedAgainLater) {
  failedFactoryCalls = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto automate = CreateSourceControl(kAutomateClsid, &MakeNothing);
    auto receiver = CreateSourceControl(kReceiverClsid, &MakeNothing);
    EXPECT_FALSE(Call(*automate, 1));
    EXPECT_FALSE(Call(*receiver, 4));
    EXPECT_EQ(failedFactoryCalls, attempt) << "one attempt per pair of controls";
  }
  EXPECT_EQ(CreateSourceControl(GUID{}, &MakeNothing), nullptr);
}

TEST(SourceDeviceTest, AcquisitionTimesAreInTheRunLogsClock) {
  // 1 day, 1 h 2 min 3.004 s after the epoch, UTC.
  const auto moment = std::chrono::system_clock::time_point(std::chrono::milliseconds(90123004));
  struct Case { const char* offset; const char* text; };
  for (const Case& c : {Case{nullptr, "21:02:03.004"}, Case{"0", "01:02:03.004"}, Case{"23", "00:02:03.004"},
                        Case{"-2", "23:02:03.004"}}) {
    if (c.offset)
      setenv("QUILLON_CLOCK_OFFSET_HOURS", c.offset, 1);
    else
      unsetenv("QUILLON_CLOCK_OFFSET_HOURS");
    EXPECT_EQ(AcquisitionTimeText(moment), c.text) << (c.offset ? c.offset : "default");
  }
  unsetenv("QUILLON_CLOCK_OFFSET_HOURS");
}

}  // namespace
