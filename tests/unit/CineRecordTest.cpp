// The captures' DICOM instances and the PACS settings, without a peer: what a part left by a
// kill becomes, and which peer settings are refused.
#include "record/CineInstance.h"
#include "record/PacsStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Checks peer settings, storage statuses, new UIDs and the turning of a capture part into a DICOM
// instance, all on this machine with no peer to talk to. The part test lets a CineSeries go out of
// scope, takes the path handed to its callback, shortens the frame bytes on disk to mimic a kill,
// then calls WriteInstance and reads the result back with dcmdump through Shell.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Returns the command's standard output only; the exit status is dropped, and a pipe that cannot
// be opened gives an empty string. A dcmdump that fails to run therefore shows up as a missing
// value in the checks on its text.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    pclose(pipe);
  }
  return output;
}

}  // namespace

TEST(PacsPeerTest, OnlyAWholePeerAndValidTitlesAreTaken) {
  // The refused ports 0 and 65536 lie just outside the valid 1 to 65535, and a DICOM application
  // entity title holds at most 16 characters, with no backslash or control character.
  const struct {
    std::string text, calling;
    bool taken;
  } cases[] = {
      {"ORTHANC@127.0.0.1:4242", "QUILLON", true},
      {"A@pacs.example:104", "Q", true},
      {"ORTHANC@127.0.0.1", "QUILLON", false},         // no port
      {"127.0.0.1:4242", "QUILLON", false},            // no title
      {"@127.0.0.1:4242", "QUILLON", false},
      {"SEVENTEEN_LETTERS@h:104", "QUILLON", false},   // 17 characters
      {"BACK\\SLASH@h:104", "QUILLON", false},
      {"   @h:104", "QUILLON", false},                 // only spaces
      {"ORTHANC@h:0", "QUILLON", false},
      {"ORTHANC@h:65536", "QUILLON", false},
      {"ORTHANC@:104", "QUILLON", false},
      {"ORTHANC@h:104", "", false},                    // no calling title
      {"ORTHANC@h:104", "LINE\nBREAK", false},
  };
  for (const auto& c : cases) {
    PacsPeer peer;
    std::string reason;
    EXPECT_EQ(ParsePeer(c.text, c.calling, &peer, &reason), c.taken) << c.text << " / " << c.calling << ": " << reason;
    if (c.taken) {
      // An accepted peer must give back the same text it was parsed from.
      EXPECT_EQ(peer.Name(), c.text);
    }
  }
}

TEST(PacsPeerTest, WarningsKeepTheInstanceAndFailuresDoNot) {
  for (uint16_t status : {0x0000, 0xB000, 0xB006, 0xB007}) EXPECT_TRUE(StoreStatusKept(status)) << std::hex << status;
  // 0xB001 is here so that a status is not kept merely for starting with B, as the three kept
  // warnings do.
  for (uint16_t status : {0xA700, 0xA900, 0xC000, 0x0122, 0x0124, 0x0110, 0xB001}) EXPECT_FALSE(StoreStatusKept(status)) << std::hex << status;
  EXPECT_EQ(StoreStatusText(0xA702), "A702 (refused: out of resources)");
}

TEST(CineInstanceTest, APartCutByAKillKeepsItsWholeFramesOnly) {
  char pattern[] = "/tmp/quillon-cine-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  std::string part;
  StudyContext study;
  study.studyUid = NewDicomUid();
  study.timezone = "-0400";
  {
    CineSeries series(folder, study, 1, 100, [&](const std::string& closed) { part = closed; });
    std::vector<unsigned char> pixels(4 * 3);
    for (int n = 0; n < 3; ++n) {
      // Frame 0 holds 0 to 11, frame 1 holds 16 to 27 and frame 2 holds 32 to 43, so no two frames
      // share a value.
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(n * 16 + i);
      CineFrame frame{n + 10, pixels.data(), 4, 3, 1, FrameSpacing{0.25, 0.25}, 1.8e9 + n / 30.0};
      std::string reason;
      ASSERT_TRUE(series.Add(frame, &reason)) << reason;
    }
  }
  // The callback must have run by the time the series is destroyed, or there is no path to work
  // on.
  ASSERT_FALSE(part.empty());
  // The frame bytes lie beside the part under the same stem: its last five characters are swapped
  // for .frames.
  const std::string frames = part.substr(0, part.size() - 5) + ".frames";
  // The kill came while the third frame's bytes went out, before its record: two whole frames.
  ASSERT_EQ(truncate(frames.c_str(), 12 * 2 + 5), 0);
  std::string dicom, reason;
  ASSERT_TRUE(WriteInstance(part, &dicom, &reason)) << reason;
  // Named after the first and last frames kept: the three were numbered 10 to 12, and 12 was cut.
  EXPECT_EQ(dicom, folder + "/10-11.dcm");
  EXPECT_FALSE(Exists(part));
  EXPECT_FALSE(Exists(frames));
  const std::string dump = Shell("dcmdump +P NumberOfFrames +P FrameTimeVector +P PhysicalDeltaX '" + dicom + "'");
  EXPECT_NE(dump.find("[2]"), std::string::npos) << dump;
  // Frame times are in milliseconds since the frame before: 0 for the first, then 1/30 s.
  EXPECT_NE(dump.find("[0\\33.333]"), std::string::npos) << dump;
  // The spacing of 0.25 mm comes out in centimetres.
  EXPECT_NE(dump.find("0.025"), std::string::npos) << dump;

  // A part with no whole frame is removed and writes nothing.
  {
    CineSeries series(folder, study, 2, 100, [&](const std::string& closed) { part = closed; });
    std::vector<unsigned char> pixels(12, 7);
    CineFrame frame{20, pixels.data(), 4, 3, 1, FrameSpacing{}, 1.8e9};
    ASSERT_TRUE(series.Add(frame, &reason)) << reason;
  }
  // One byte short of the single 12-byte frame; part now names the second series' file.
  ASSERT_EQ(truncate((part.substr(0, part.size() - 5) + ".frames").c_str(), 11), 0);
  EXPECT_FALSE(WriteInstance(part, &dicom, &reason));
  EXPECT_EQ(reason, "no whole frame");
  EXPECT_FALSE(Exists(part));
  EXPECT_FALSE(Exists(folder + "/20-20.dcm"));
  Shell("rm -rf '" + folder + "'");
}

TEST(CineInstanceTest, UidsAreTwoTwentyFiveAndAFreshNumberEachTime) {
  const std::string a = NewDicomUid(), b = NewDicomUid();
  EXPECT_NE(a, b);
  for (const std::string& uid : {a, b}) {
    EXPECT_EQ(uid.rfind("2.25.", 0), 0u);
    EXPECT_LE(uid.size(), 64u);
    EXPECT_EQ(uid.find_first_not_of("0123456789", 5), std::string::npos) << uid;
    // A number may not start with 0 unless it is the single digit 0, which makes the UID six
    // characters long.
    EXPECT_TRUE(uid.size() == 6 || uid[5] != '0') << uid;
  }
}
