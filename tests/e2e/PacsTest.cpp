// Captures into the record, end to end: the viewer's DICOM instances beside the TIFFs, checked
// by the IOD validator, and stored to a real PACS (Orthanc from Debian, a plain process on free
// loopback ports) that is up, down for a while, or refusing us.
#include "sources/replay/CaptureFolder.h"
#include "support/Loopback.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// Orthanc in a temporary folder: DicomAet ORTHANC on dicomPort, REST on httpPort.
class Orthanc {
 public:
  explicit Orthanc(int dicomPort, const std::string& extra = "") : m_DicomPort(dicomPort) {
    char pattern[] = "/tmp/quillon-orthanc-XXXXXX";
    m_Folder = mkdtemp(pattern);
    m_HttpPort = loopback::FreePort();
    std::ofstream(m_Folder + "/config.json")
        << "{\"Name\":\"test\",\"DicomAet\":\"ORTHANC\",\"DicomPort\":" << m_DicomPort << ",\"HttpPort\":" << m_HttpPort
        << ",\"StorageDirectory\":\"" << m_Folder << "/db\",\"IndexDirectory\":\"" << m_Folder
        << "/db\",\"RemoteAccessAllowed\":false,\"AuthenticationEnabled\":false,\"Plugins\":[]" << extra << "}\n";
  }
  ~Orthanc() {
    Stop();
    Shell("rm -rf '" + m_Folder + "'");
  }
  // Starts it and waits until its REST API answers.
  bool Start() {
    m_Pid = Spawn({"/usr/sbin/Orthanc", m_Folder + "/config.json"}, {}, m_Folder, m_Folder + "/out.txt", m_Folder + "/err.txt");
    return Eventually([&] { return Get("/system").find("\"DicomAet\"") != std::string::npos; });
  }
  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGTERM);
    if (WaitExit(m_Pid, 30) == -1) kill(m_Pid, SIGKILL), WaitExit(m_Pid, 10);
    m_Pid = -1;
  }
  std::string Get(const std::string& path) const {
    return Shell("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(m_HttpPort) + path);
  }
  // The ids of the stored instances.
  std::vector<std::string> Instances() const {
    std::vector<std::string> ids;
    const std::string list = Get("/instances");
    for (size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1))
      ids.push_back(list.substr(at + 1, list.find('"', at + 1) - at - 1));
    return ids;
  }
  // A top-level text tag of an instance's simplified tags.
  std::string Tag(const std::string& id, const std::string& name) const {
    const std::string tags = Get("/instances/" + id + "/simplified-tags");
    return Field(tags, name);
  }
  static std::string Field(const std::string& json, const std::string& name) {
    const size_t key = json.find("\"" + name + "\" : \"");
    if (key == std::string::npos) return "";
    const size_t start = key + name.size() + 6;
    return json.substr(start, json.find('"', start) - start);
  }
  std::string Log() const { return ReadFile(m_Folder + "/out.txt") + ReadFile(m_Folder + "/err.txt"); }

 private:
  std::string m_Folder;
  int m_DicomPort, m_HttpPort = 0;
  pid_t m_Pid = -1;
};

std::vector<std::string> Names(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(name);
    }
    closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string DicomValue(const std::string& file, const std::string& tag) {
  std::string line = Shell("dcmdump +P " + tag + " '" + file + "' 2>/dev/null");
  const size_t open = line.find('['), close = line.find(']');
  return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// dciodvfy's error lines for a file.
std::string ValidatorErrors(const std::string& file) {
  std::string errors;
  for (const std::string& line : Lines(Shell("dciodvfy '" + file + "' 2>&1")))
    if (line.rfind("Error", 0) == 0) errors += line + "\n";
  return errors;
}

// The first and last frame numbers of "<first>-<last>.dcm".
std::pair<long, long> FrameRange(const std::string& name) {
  const size_t dash = name.find('-');
  return {std::stol(name.substr(0, dash)), std::stol(name.substr(dash + 1))};
}

// Every closed instance of the folder is stored: nothing queued, no part open, a stored record per file.
bool AllStored(const std::string& folder) {
  const std::vector<std::string> files = Names(folder, ".dcm");
  if (files.empty() || !Names(folder + "/pacs-queue", ".pending").empty() || !Names(folder, ".part").empty()) return false;
  const std::string log = ReadFile(folder + "/log.txt");
  for (const std::string& file : files)
    if (log.find(" stored " + file + " (SOP Instance UID ") == std::string::npos) return false;
  return true;
}

std::map<std::string, std::string> InstancesByUid(const Orthanc& pacs) {
  std::map<std::string, std::string> ids;
  for (const std::string& id : pacs.Instances()) ids[pacs.Tag(id, "SOPInstanceUID")] = id;
  return ids;
}

}  // namespace

TEST(PacsTest, CaptureReachesThePacsWholeAndTheExportWritesTheSameFiles) {
  const int port = loopback::FreePort();
  Orthanc pacs(port);
  ASSERT_TRUE(pacs.Start()) << pacs.Log();
  VirtualDisplay display;
  Viewer viewer(display.Name(), {{"QUILLON_PACS", "ORTHANC@127.0.0.1:" + std::to_string(port)},
                                 {"QUILLON_PATIENT_ID", "QP-17"},
                                 {"QUILLON_PATIENT_NAME", "Doe^Jane"},
                                 {"QUILLON_DICOM_FRAMES", "40"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("PACS ORTHANC@127.0.0.1:" + std::to_string(port) + " answers C-ECHO (calling AE QUILLON)"))
      << viewer.Output();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  const std::string folder = viewer.RunFolder();
  EXPECT_TRUE(viewer.WaitForLog("answers C-ECHO"));
  viewer.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(folder + "/89.tif"); })) << viewer.Output();
  viewer.Key("o");
  ASSERT_TRUE(Eventually([&] { return AllStored(folder); })) << viewer.Output() << ReadFile(folder + "/log.txt");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);

  // The span is one series split at 40 frames, covering every TIFF, each file valid.
  const std::vector<std::string> files = Names(folder, ".dcm");
  ASSERT_GE(files.size(), 3u);
  std::set<long> covered;
  std::set<std::string> series;
  for (const std::string& file : files) {
    const auto [first, last] = FrameRange(file);
    EXPECT_LE(last - first + 1, 40) << file;
    for (long n = first; n <= last; ++n) covered.insert(n);
    series.insert(DicomValue(folder + "/" + file, "SeriesInstanceUID"));
    EXPECT_EQ(ValidatorErrors(folder + "/" + file), "") << file;
  }
  EXPECT_EQ(series.size(), 1u);
  for (const std::string& tif : Names(folder, ".tif")) EXPECT_EQ(covered.count(std::stol(tif)), 1u) << tif << " in no instance";

  // Orthanc holds each one: its UID, patient, frame count, spacing and pixels.
  const std::map<std::string, std::string> stored = InstancesByUid(pacs);
  EXPECT_EQ(stored.size(), files.size());
  const std::string log = ReadFile(folder + "/log.txt");
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(log, logged, std::regex("capture: ([0-9.e+-]+) x [0-9.e+-]+ mm per pixel"))) << log;
  const double spacing = std::stod(logged[1]);
  for (const std::string& file : files) {
    const std::string uid = DicomValue(folder + "/" + file, "SOPInstanceUID");
    ASSERT_EQ(stored.count(uid), 1u) << file << " not in the PACS";
    const std::string id = stored.at(uid);
    EXPECT_NE(log.find(" stored " + file + " (SOP Instance UID " + uid + "): status 0000 (success)"), std::string::npos);
    EXPECT_EQ(pacs.Tag(id, "PatientID"), "QP-17");
    EXPECT_EQ(pacs.Tag(id, "PatientName"), "Doe^Jane");
    const auto [first, last] = FrameRange(file);
    if (last > first) {
      EXPECT_EQ(pacs.Tag(id, "NumberOfFrames"), std::to_string(last - first + 1)) << file;
    }
    const std::string regions = pacs.Get("/instances/" + id + "/simplified-tags");
    EXPECT_NEAR(std::stod(Orthanc::Field(regions, "PhysicalDeltaX")), spacing / 10, 1e-9) << file;
    EXPECT_NEAR(std::stod(Orthanc::Field(regions, "PhysicalDeltaY")), spacing / 10, 1e-9) << file;
    for (long n : {first, last}) {
      RecordedImage tiff;
      std::string reason;
      ASSERT_TRUE(ReadImageFile(folder + "/" + std::to_string(n) + ".tif", &tiff, &reason)) << reason;
      const std::string raw = pacs.Get("/instances/" + id + "/frames/" + std::to_string(n - first) + "/raw");
      EXPECT_TRUE(raw == std::string(tiff.pixels.begin(), tiff.pixels.end()))
          << file << " frame " << n - first << " differs from " << n << ".tif";
    }
  }

  // The export of the TIFFs and the log alone gives the same instances, UIDs apart.
  char pattern[] = "/tmp/quillon-export-XXXXXX";
  const std::string copy = mkdtemp(pattern);
  Shell("cp '" + folder + "'/*.tif '" + folder + "/log.txt' '" + copy + "'");
  ASSERT_EQ(Shell("QUILLON_DICOM_FRAMES=40 " QUILLON_EXPORT_BINARY " --dicom '" + copy + "' >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_EQ(Names(copy, ".dcm"), files);
  const std::string same = "+P NumberOfFrames +P FrameTimeVector +P PhysicalDeltaX +P PhysicalDeltaY +P AcquisitionDateTime "
                           "+P Rows +P Columns +P PhotometricInterpretation";
  for (const std::string& file : files) {
    EXPECT_EQ(Shell("dcmdump " + same + " '" + copy + "/" + file + "'"),
              Shell("dcmdump " + same + " '" + folder + "/" + file + "'")) << file;
    Shell("mkdir '" + copy + "/w' '" + copy + "/v'; dcmdump +W '" + copy + "/w' '" + copy + "/" + file + "' >/dev/null; dcmdump +W '" +
          copy + "/v' '" + folder + "/" + file + "' >/dev/null");
    const std::string exported = ReadFile(copy + "/w/" + file + ".0.raw"), captured = ReadFile(copy + "/v/" + file + ".0.raw");
    EXPECT_FALSE(captured.empty()) << file;
    EXPECT_TRUE(exported == captured) << file << ": pixel data differs";
    Shell("rm -rf '" + copy + "/w' '" + copy + "/v'");
    EXPECT_EQ(ValidatorErrors(copy + "/" + file), "") << file;
  }
  Shell("rm -rf '" + copy + "'");
}

TEST(PacsTest, APacsDownForAWhileAndAKilledRunLoseNothing) {
  const int port = loopback::FreePort();
  VirtualDisplay display;
  const std::map<std::string, std::string> settings = {{"QUILLON_PACS", "ORTHANC@127.0.0.1:" + std::to_string(port)},
                                                       {"QUILLON_DICOM_FRAMES", "8"}};
  Viewer first(display.Name(), settings);
  first.Start();
  ASSERT_TRUE(first.WaitForOutput("C-ECHO failed: ORTHANC@127.0.0.1:" + std::to_string(port) + " cannot be reached"))
      << first.Output();
  ASSERT_TRUE(first.WaitForPicture()) << first.Output();
  const std::string folder = first.RunFolder();
  first.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(folder + "/20.tif"); }));
  first.Key("o");
  // The closed instances wait on disk while the PACS is down; the retries are said once.
  ASSERT_TRUE(Eventually([&] { return Names(folder + "/pacs-queue", ".pending").size() >= 2; })) << first.Output();
  ASSERT_TRUE(first.WaitForOutput("cannot be reached: ")) << first.Output();
  first.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(folder + "/45.tif"); }));
  first.Signal(SIGKILL);  // mid-span: its part is left open
  EXPECT_EQ(first.Exit(), 128 + SIGKILL);
  EXPECT_FALSE(Names(folder, ".part").empty());
  const std::vector<std::string> before = Names(folder, ".dcm");
  std::map<std::string, std::string> uidsBefore;
  for (const std::string& file : before) uidsBefore[file] = DicomValue(folder + "/" + file, "SOPInstanceUID");

  Orthanc pacs(port);
  ASSERT_TRUE(pacs.Start()) << pacs.Log();
  Viewer second(display.Name(), settings, first.Work());
  second.Start();
  ASSERT_TRUE(second.WaitForOutput("answers C-ECHO")) << second.Output();
  ASSERT_TRUE(Eventually([&] { return AllStored(folder); })) << second.Output() << ReadFile(folder + "/log.txt");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Exit(), 0);

  // Every instance reached the PACS once under the UID it had before the retries, and every
  // TIFF of the spans is in one (the killed span's last, stored as the kill came, may not be).
  const std::vector<std::string> files = Names(folder, ".dcm");
  EXPECT_GT(files.size(), before.size());
  const std::map<std::string, std::string> stored = InstancesByUid(pacs);
  EXPECT_EQ(stored.size(), files.size());
  std::set<long> covered;
  for (const std::string& file : files) {
    const std::string uid = DicomValue(folder + "/" + file, "SOPInstanceUID");
    if (uidsBefore.count(file)) {
      EXPECT_EQ(uid, uidsBefore[file]) << file;
    }
    EXPECT_EQ(stored.count(uid), 1u) << file;
    EXPECT_EQ(ValidatorErrors(folder + "/" + file), "") << file;
    const auto [low, high] = FrameRange(file);
    for (long n = low; n <= high; ++n) covered.insert(n);
  }
  const std::vector<std::string> tiffs = Names(folder, ".tif");
  long highest = 0;
  for (const std::string& tif : tiffs) highest = std::max(highest, std::stol(tif));
  for (const std::string& tif : tiffs) {
    if (std::stol(tif) != highest) {
      EXPECT_EQ(covered.count(std::stol(tif)), 1u) << tif << " in no instance";
    }
  }
  EXPECT_TRUE(Names(folder, ".frames").empty());
}

TEST(PacsTest, APacsThatRefusesUsIsSaidByName) {
  struct Case {
    const char* what;
    std::string config;  // Orthanc's settings beyond the defaults
    std::string called;  // the AE title we call
  } cases[] = {
      {"a calling AE it does not know",
       ",\"DicomAlwaysAllowEcho\":false,\"DicomAlwaysAllowStore\":false,\"DicomModalities\":{\"other\":[\"OTHER\",\"127.0.0.1\",104]}",
       "ORTHANC"},
      {"a called AE that is not its own", ",\"DicomCheckCalledAet\":true", "ARCHIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = loopback::FreePort();
    Orthanc pacs(port, c.config);
    ASSERT_TRUE(pacs.Start()) << pacs.Log();
    VirtualDisplay display;
    Viewer viewer(display.Name(), {{"QUILLON_PACS", c.called + "@127.0.0.1:" + std::to_string(port)}});
    viewer.Start();
    const std::string line = "PACS " + c.called + "@127.0.0.1:" + std::to_string(port) + " C-ECHO failed: ";
    ASSERT_TRUE(viewer.WaitForOutput(line)) << viewer.Output();
    const std::string output = viewer.Output();
    const std::string said = output.substr(output.find(line));
    EXPECT_NE(said.find("refused the association of QUILLON"), std::string::npos) << said;
    viewer.Signal(SIGTERM);
    EXPECT_EQ(viewer.Exit(), 0);
  }
}

namespace {

// The value of the first element named tag anywhere in a dump (nested items included).
std::string DumpValue(const std::string& dump, const std::string& tag) {
  for (const std::string& line : Lines(dump)) {
    if (line.find("# ") == std::string::npos || line.substr(line.rfind(' ') + 1) != tag) continue;
    const size_t open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close != std::string::npos) return line.substr(open + 1, close - open - 1);
  }
  return "";
}

}  // namespace

// A detection while capture is on: a Comprehensive SR in the images' study, its own series, the
// depth and diameter in mm as logged, the centre as a point on the captured frame's instance,
// and stored to the PACS after that instance.
TEST(PacsTest, ADetectionDuringCaptureIsAReportOnItsFrameInThePacs) {
  const int port = loopback::FreePort();
  Orthanc pacs(port);
  ASSERT_TRUE(pacs.Start()) << pacs.Log();
  VirtualDisplay display;
  Viewer viewer(display.Name(), {{"QUILLON_PACS", "ORTHANC@127.0.0.1:" + std::to_string(port)},
                                 {"QUILLON_DICOM_FRAMES", "200"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  const std::string folder = viewer.RunFolder();
  viewer.Key("o");
  ASSERT_TRUE(viewer.WaitForLog("writing ")) << viewer.Output();
  viewer.Key("d D");
  ASSERT_TRUE(viewer.WaitForLog("detection: ")) << viewer.Output();
  viewer.Key("o");
  ASSERT_TRUE(viewer.WaitForLog("vessel report (Comprehensive SR) on frame ")) << ReadFile(folder + "/log.txt");
  ASSERT_TRUE(Eventually([&] { return AllStored(folder); })) << viewer.Output() << ReadFile(folder + "/log.txt");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);

  const std::string log = ReadFile(folder + "/log.txt");
  const size_t at = log.find("detection: ");
  const std::string record = log.substr(at, log.find('\n', at) - at);
  unsigned count = 0, column = 0, row = 0;
  double depth = 0, across = 0;
  ASSERT_EQ(sscanf(record.c_str(), "detection: %u vessels, largest centred at column %u, row %u (buffer pixels), %lf mm deep, %lf mm across",
                   &count, &column, &row, &depth, &across), 5) << record;

  const std::string report = folder + "/vessel-1.dcm";
  ASSERT_TRUE(Exists(report)) << log;
  EXPECT_EQ(ValidatorErrors(report), "");
  const std::string dump = Shell("dcmdump -Un '" + report + "' 2>&1");
  EXPECT_EQ(DumpValue(dump, "Modality"), "SR");
  EXPECT_EQ(DumpValue(dump, "SOPClassUID"), "1.2.840.10008.5.1.4.1.1.88.33");  // Comprehensive SR
  // The two measurements in mm, UCUM, as the log rounds them.
  EXPECT_NE(dump.find("(0008,0100) SH [mm]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(0008,0102) SH [UCUM]"), std::string::npos) << dump;
  std::vector<double> values;
  for (const std::string& line : Lines(dump))
    if (line.find("NumericValue") != std::string::npos) values.push_back(std::stod(line.substr(line.find('[') + 1)));
  ASSERT_EQ(values.size(), 2u) << dump;
  EXPECT_NEAR(values[0], depth, 0.051);
  EXPECT_NEAR(values[1], across, 0.051);
  char point[64];
  snprintf(point, sizeof point, "FL %u.5\\%u.5", column, row);
  EXPECT_NE(dump.find(point), std::string::npos) << point << "\n" << dump;

  // The reference is one of the captured instances, of the same study, and names its frame.
  const std::string referenced = DumpValue(dump, "ReferencedSOPInstanceUID");
  std::string image;
  for (const std::string& file : Names(folder, ".dcm"))
    if (file != "vessel-1.dcm" && DicomValue(folder + "/" + file, "SOPInstanceUID") == referenced) image = file;
  ASSERT_NE(image, "") << referenced;
  EXPECT_EQ(DumpValue(dump, "StudyInstanceUID"), DicomValue(folder + "/" + image, "StudyInstanceUID"));
  EXPECT_NE(DumpValue(dump, "SeriesInstanceUID"), DicomValue(folder + "/" + image, "SeriesInstanceUID"));
  const long frame = std::stol(DumpValue(dump, "ReferencedFrameNumber"));
  const auto [first, last] = FrameRange(image);
  EXPECT_GE(frame, 1);
  EXPECT_LE(frame, last - first + 1);
  // The frame's capture record carries the time the report gives it.
  const std::string tif = std::to_string(first + frame - 1) + ".tif";
  const size_t written = log.find("writing " + folder + "/" + tif);
  ASSERT_NE(written, std::string::npos) << tif;

  // The PACS holds it in the images' study, with the queue's order: the image stored first.
  const std::map<std::string, std::string> stored = InstancesByUid(pacs);
  const std::string uid = DumpValue(dump, "SOPInstanceUID");
  ASSERT_EQ(stored.count(uid), 1u);
  EXPECT_EQ(pacs.Tag(stored.at(uid), "Modality"), "SR");
  EXPECT_EQ(pacs.Tag(stored.at(uid), "StudyInstanceUID"), DumpValue(dump, "StudyInstanceUID"));
  EXPECT_LT(log.find(" stored " + image + " "), log.find(" stored vessel-1.dcm "));
}

// With capture off a report is written only when the setting asks, and then without an image.
TEST(PacsTest, ADetectionWithCaptureOffIsAReportOnlyWhenAsked) {
  const struct {
    const char* setting;
    bool report;
  } cases[] = {{"", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QUILLON_DICOM_REPORT=") + c.setting);
    VirtualDisplay display;
    Viewer viewer(display.Name(), {{"QUILLON_DICOM_REPORT", c.setting}});
    viewer.Start();
    ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
    const std::string folder = viewer.RunFolder();
    viewer.Key("d D");
    ASSERT_TRUE(viewer.WaitForLog("detection: ")) << viewer.Output();
    if (c.report) ASSERT_TRUE(viewer.WaitForLog("vessel report (Comprehensive SR), no captured frame")) << viewer.Output();
    viewer.Signal(SIGTERM);
    EXPECT_EQ(viewer.Exit(), 0);
    // The writer is done by the exit: what the folder holds now is all it will.
    EXPECT_EQ(Names(folder, ".dcm"), c.report ? std::vector<std::string>{"vessel-1.dcm"} : std::vector<std::string>{});
    if (!c.report) continue;
    const std::string dump = Shell("dcmdump '" + folder + "/vessel-1.dcm' 2>&1");
    EXPECT_EQ(ValidatorErrors(folder + "/vessel-1.dcm"), "");
    EXPECT_EQ(dump.find("ReferencedSOPInstanceUID"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0008,0100) SH [mm]"), std::string::npos) << dump;
  }
}
