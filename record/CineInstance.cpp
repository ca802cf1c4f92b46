/*
 * Collects frames into part files on disk and turns each closed part into one DICOM ultrasound
 * instance. CineSeries appends raw pixels to a ".frames" file and a text line for each frame to a
 * ".part" file, then reports the closed part to its owner. WriteInstance reads both files back,
 * writes the attributes through DCMTK, streams the pixels behind them and links the result to its
 * final name. Since the part holds all that is needed, StaleParts can find those of a dead process
 * and a later run can finish them. The helpers for UIDs, times and study settings serve both
 * stages.
 */
#include "record/CineInstance.h"

#include "base/Files.h"
#include "platform/Settings.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

// FillDataset picks the first for a single frame and the second for two or more.
const char kUltrasoundImage[] = "1.2.840.10008.5.1.4.1.1.6.1";
const char kUltrasoundMultiframe[] = "1.2.840.10008.5.1.4.1.1.3.1";

// Both cut the text of DicomDateTime, YYYYMMDDhhmmss.ffffff, after the day; the time keeps its
// fraction unless the caller cuts it too.
std::string DatePart(const std::string& dateTime) { return dateTime.substr(0, 8); }
std::string TimePart(const std::string& dateTime) { return dateTime.substr(8); }

// The part's name without ".part": ".dicom-<pid>-<n>".
std::string StemOf(const std::string& part) {
  return part.substr(0, part.size() - 5);
}

// A file that can't be read as DICOM counts as a different instance, so WriteInstance moves on to
// the next name instead of failing.
bool SameInstance(const std::string& path, const std::string& uid) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 256).bad()) return false;
  OFString found;
  return file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, found).good() && uid == found.c_str();
}

// A value fit for a DICOM text element of this run: no control characters, no backslash.
bool PlainText(const std::string& value) {
  // A line break would also split the value's line in the part file, and a backslash separates
  // values in DICOM. Bytes from 0x80 up pass, which lets UTF-8 names through.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

bool DigitsOf(const std::string& value, size_t count) {
  if (value.size() != count) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The frames' bytes to out, in chunks; false with errno's reason.
bool CopyBytes(int in, int out, long long bytes, std::string* reason) {
  std::vector<char> chunk(1 << 20);
  off_t offset = 0;
  while (bytes > 0) {
    // Reads at its own offset, never more than what is left, so bytes behind the last wanted frame
    // aren't copied.
    const ssize_t n = pread(in, chunk.data(), static_cast<size_t>(std::min<long long>(bytes, chunk.size())), offset);
    if (n <= 0) {
      *reason = n == 0 ? "the frames file is shorter than its records" : strerror(errno);
      return false;
    }
    int error = 0;
    if (!WriteAll(out, chunk.data(), static_cast<size_t>(n), &error)) {
      *reason = strerror(error);
      return false;
    }
    offset += n;
    bytes -= n;
  }
  return true;
}

}  // namespace

// Four 32-bit draws fill a 128-bit number, written in decimal behind the 2.25 root. That is at
// most 39 digits, or 44 characters with the prefix, within the 64 a UID may have.
std::string NewDicomUid() {
  unsigned __int128 value = 0;
  std::random_device device;  // the kernel's random source
  for (int i = 0; i < 4; ++i) value = (value << 32) | static_cast<uint32_t>(device());
  std::string digits;
  // Digits come out lowest first, so each goes in front. The loop runs at least once, which gives
  // "0" for a zero value.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return "2.25." + digits;
}

std::string DicomDateTime(double siteSeconds) {
  // floor keeps the fraction positive for times before 1970 as well.
  const double whole = std::floor(siteSeconds);
  long long micro = std::llround((siteSeconds - whole) * 1e6);
  time_t seconds = static_cast<time_t>(whole);
  // Rounding can reach a full second: 12.9999997 gives 1000000 microseconds, which would print as
  // seven digits. The carry makes it 13.000000.
  if (micro >= 1000000) {
    micro -= 1000000;
    ++seconds;
  }
  tm fields{};
  // The site's offset is already in the seconds, so they are split as UTC; local time would shift
  // them a second time.
  gmtime_r(&seconds, &fields);
  char text[96];
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06lld", fields.tm_year + 1900, fields.tm_mon + 1,
           fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, micro);
  return text;
}

// The result is shifted by the site's offset, so it isn't Unix time. Compare it only with other
// site seconds, such as the frames' times.
double SiteSecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 +
         static_cast<double>(GetSettingNumber("QUILLON_CLOCK_OFFSET_HOURS")) * 3600.0;
}

std::string SiteTimezone() {
  const long long hours = GetSettingNumber("QUILLON_CLOCK_OFFSET_HOURS");
  char text[32];
  // The sign is printed apart from the hours, so that -5 gives "-0500" and 0 gives "+0000".
  snprintf(text, sizeof text, "%c%02lld00", hours < 0 ? '-' : '+', hours < 0 ? -hours : hours);
  return text;
}

// Never fails: a rejected value stays empty and adds a line to problems, which must not be null.
// Each call makes a new study UID, so every start of the run is a study of its own, while parts
// left on disk keep the UID written in them.
StudyContext StudyFromSettings(std::vector<std::string>* problems) {
  StudyContext study;
  const struct {
    const char* name;
    std::string* value;
    size_t limit;  // the element's most characters
  } texts[] = {{"QUILLON_PATIENT_ID", &study.patientId, 64},
               {"QUILLON_PATIENT_NAME", &study.patientName, 64},
               {"QUILLON_ACCESSION", &study.accession, 16}};
  for (const auto& text : texts) {
    const std::string value = GetSettingString(text.name);
    // The limit counts bytes, so a name with multi-byte characters reaches it with fewer letters.
    if (value.size() <= text.limit && PlainText(value))
      *text.value = value;
    else
      problems->push_back(std::string("Setting ") + text.name + " rejected: it takes up to " +
                          std::to_string(text.limit) + " characters without control characters or \\; left empty");
  }
  const std::string birth = GetSettingString("QUILLON_PATIENT_BIRTH_DATE");
  if (birth.empty() || DigitsOf(birth, 8))
    study.birthDate = birth;
  else
    problems->push_back("Setting QUILLON_PATIENT_BIRTH_DATE=" + birth + " rejected: it takes YYYYMMDD; left empty");
  study.studyUid = NewDicomUid();
  const std::string now = DicomDateTime(SiteSecondsNow());
  study.studyDate = DatePart(now);
  // Whole seconds only, hhmmss.
  study.studyTime = TimePart(now).substr(0, 6);
  study.timezone = SiteTimezone();
  return study;
}

// The open pair of files and what its frames have in common. Frames of another size, sample count
// or spacing can't join, because the instance states these once for all of them. count is the
// number of frames with both pixels and record line written.
struct CineSeries::Part {
  std::string stem;  // ".dicom-<pid>-<n>" in the folder
  std::string instance;
  int frames = -1;   // the frames file's descriptor
  FILE* records = nullptr;
  int width = 0, height = 0, samples = 0;
  FrameSpacing spacing;
  long long count = 0;
};

namespace {
// Counts across series, so a later series in this process doesn't reopen the files of a part still
// waiting to be written.
int partNumber = 0;  // the parts of this process, numbered (one feeding thread)
}

CineSeries::CineSeries(std::string folder, StudyContext study, int seriesNumber, long long maxFrames,
                       std::function<void(const std::string& part)> closed)
    : m_Folder(std::move(folder)),
      m_Study(std::move(study)),
      m_SeriesUid(NewDicomUid()),
      m_SeriesNumber(seriesNumber),
      m_MaxFrames(std::max<long long>(1, maxFrames)),
      m_Closed(std::move(closed)) {
  const std::string now = DicomDateTime(SiteSecondsNow());
  m_SeriesDate = DatePart(now);
  m_SeriesTime = TimePart(now).substr(0, 6);
}

// Ends in the closed callback if a part is open, so whatever the callback uses must outlive the
// series.
CineSeries::~CineSeries() {
  Close();
}

// Creates both files and writes the header of the records. On failure it removes what it made and
// leaves m_Part null, so the next Add tries again under a new number.
bool CineSeries::Open(const CineFrame& frame, std::string* reason) {
  auto part = std::make_unique<Part>();
  part->stem = m_Folder + "/.dicom-" + std::to_string(getpid()) + "-" + std::to_string(++partNumber);
  part->frames = open((part->stem + ".frames").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (part->frames < 0) {
    *reason = strerror(errno);
    return false;
  }
  part->records = fopen((part->stem + ".part").c_str(), "we");
  if (!part->records) {
    *reason = strerror(errno);
    close(part->frames);
    unlink((part->stem + ".frames").c_str());
    return false;
  }
  part->width = frame.width;
  part->height = frame.height;
  part->samples = frame.samples;
  part->spacing = frame.spacing;
  // The UID is fixed here and stored in the part, so a repeated WriteInstance gives the same
  // instance and can recognise one already placed.
  part->instance = NewDicomUid();
  // The keys must match those ReadPart asks for and FillDataset looks up. The spacing's 17 digits
  // bring back the same double; an unknown spacing is written as 0 0, for which no region is made.
  fprintf(part->records,
          "quillon cine 1\nstudy %s\nseries %s\ninstance %s\nseriesnumber %d\ninstancenumber %d\n"
          "seriesdate %s\nseriestime %s\nstudydate %s\nstudytime %s\ntimezone %s\n"
          "patientid %s\npatientname %s\nbirthdate %s\naccession %s\n"
          "columns %d\nrows %d\nsamples %d\nspacing %.17g %.17g\n",
          m_Study.studyUid.c_str(), m_SeriesUid.c_str(), part->instance.c_str(), m_SeriesNumber, ++m_Instances,
          m_SeriesDate.c_str(), m_SeriesTime.c_str(), m_Study.studyDate.c_str(), m_Study.studyTime.c_str(),
          m_Study.timezone.c_str(), m_Study.patientId.c_str(), m_Study.patientName.c_str(), m_Study.birthDate.c_str(),
          m_Study.accession.c_str(), frame.width, frame.height, frame.samples,
          frame.spacing.Known() ? frame.spacing.x : 0.0, frame.spacing.Known() ? frame.spacing.y : 0.0);
  // Flushed at once, so the header survives if the process is killed before the first frame.
  if (fflush(part->records) != 0) {
    *reason = strerror(errno);
    fclose(part->records);
    close(part->frames);
    unlink((part->stem + ".frames").c_str());
    unlink((part->stem + ".part").c_str());
    return false;
  }
  m_Part = std::move(part);
  return true;
}

// Appends one frame, first closing a part it doesn't fit or that is full. With a limit of 341, the
// 342nd frame opens the next instance of the same series.
bool CineSeries::Add(const CineFrame& frame, std::string* reason) {
  if (m_Part && (m_Part->width != frame.width || m_Part->height != frame.height || m_Part->samples != frame.samples ||
                 m_Part->spacing != frame.spacing || m_Part->count >= m_MaxFrames))
    Close();
  if (!m_Part && !Open(frame, reason)) return false;
  const size_t bytes = static_cast<size_t>(frame.width) * frame.height * frame.samples;
  int error = 0;
  // A frame cut short stays out: the records count only frames whose bytes are whole.
  const off_t start = static_cast<off_t>(m_Part->count) * static_cast<off_t>(bytes);
  if (!WriteAll(m_Part->frames, frame.pixels, bytes, &error)) {
    *reason = strerror(error);
    // Back to the frame boundary: truncating alone would leave the write position behind the end,
    // and the next frame would start after a gap. If either step fails the part is closed with the
    // frames it has.
    if (ftruncate(m_Part->frames, start) != 0 || lseek(m_Part->frames, start, SEEK_SET) != start) Close();
    return false;
  }
  // Written only after the pixels, so a kill between the two leaves surplus pixels but no record
  // without them.
  fprintf(m_Part->records, "frame %lld %.6f\n", frame.number, frame.siteSeconds);
  if (fflush(m_Part->records) != 0) {
    *reason = strerror(errno);
    // The pixels of this frame may now lack a record; WriteInstance takes the smaller of the two
    // counts.
    Close();
    return false;
  }
  ++m_Part->count;
  return true;
}

// Does nothing without an open part, so Add, the owner and the destructor can all lead here.
void CineSeries::Close() {
  if (!m_Part) return;
  close(m_Part->frames);
  fclose(m_Part->records);
  const std::string part = m_Part->stem + ".part";
  m_Part.reset();
  // Called last, with both files closed and m_Part empty, as the owner may pass the path to
  // another thread that starts reading at once.
  if (m_Closed) m_Closed(part);
}

// These three describe the open part and turn empty or 0 once it closes, so read them straight
// after a successful Add.
std::string CineSeries::PartPath() const { return m_Part ? m_Part->stem + ".part" : ""; }
std::string CineSeries::InstanceUid() const { return m_Part ? m_Part->instance : ""; }
long long CineSeries::FramesInPart() const { return m_Part ? m_Part->count : 0; }

namespace {

// The header lines by key, and the frames in the order they were stored.
struct PartRecords {
  std::map<std::string, std::string> values;
  std::vector<std::pair<long long, double>> frames;  // number, site seconds
};

bool ReadPart(const std::string& path, PartRecords* records, std::string* reason) {
  std::ifstream in(path);
  if (!in) {
    *reason = strerror(errno);
    return false;
  }
  std::string line;
  // The first line names the format and its number; a part that starts otherwise is refused.
  if (!std::getline(in, line) || line != "quillon cine 1") {
    *reason = "not a capture part";
    return false;
  }
  while (std::getline(in, line)) {
    // getline sets eof only when the text ran out before a line end. Without this check a cut
    // "frame 12 1000.5" would pass as a whole record.
    if (in.eof()) break;  // a last line without its end was cut by a kill
    // Split at the first space only, so a patient's name keeps its own spaces and a key with
    // nothing behind it gives an empty value.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "frame") {
      std::istringstream fields(value);
      long long number;
      double seconds;
      if (fields >> number >> seconds) records->frames.emplace_back(number, seconds);
    } else {
      records->values[key] = value;
    }
  }
  // These have no usable default. Other keys may be missing and come out as empty elements.
  for (const char* key : {"study", "series", "instance", "columns", "rows", "samples", "spacing"})
    if (!records->values.count(key)) {
      *reason = std::string("the part names no ") + key;
      return false;
    }
  return true;
}

std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// The attributes of the instance, all but Pixel Data, which is written after them.
void FillDataset(DcmDataset* data, const PartRecords& part, size_t frames, int columns, int rows, int samples,
                 double spacingX, double spacingY) {
  const auto& v = part.values;
  const auto value = [&](const char* key) {
    auto found = v.find(key);
    return found == v.end() ? std::string() : found->second;
  };
  const bool multiframe = frames > 1;
  // Needs at least one frame; WriteInstance has checked that and cut the list to the frames in
  // use.
  const std::string acquired = DicomDateTime(part.frames.front().second);
  const std::string created = DicomDateTime(SiteSecondsNow());
  // ISO_IR 192 is UTF-8, matching the bytes PlainText lets through.
  data->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  data->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
  data->putAndInsertString(DCM_InstanceCreationDate, DatePart(created).c_str());
  data->putAndInsertString(DCM_InstanceCreationTime, TimePart(created).c_str());
  data->putAndInsertString(DCM_SOPClassUID, multiframe ? kUltrasoundMultiframe : kUltrasoundImage);
  data->putAndInsertString(DCM_SOPInstanceUID, value("instance").c_str());
  data->putAndInsertString(DCM_StudyDate, value("studydate").c_str());
  data->putAndInsertString(DCM_SeriesDate, value("seriesdate").c_str());
  data->putAndInsertString(DCM_ContentDate, DatePart(acquired).c_str());
  data->putAndInsertString(DCM_AcquisitionDateTime, acquired.c_str());
  data->putAndInsertString(DCM_StudyTime, value("studytime").c_str());
  data->putAndInsertString(DCM_SeriesTime, value("seriestime").c_str());
  data->putAndInsertString(DCM_ContentTime, TimePart(acquired).c_str());
  data->putAndInsertString(DCM_AccessionNumber, value("accession").c_str());
  data->putAndInsertString(DCM_Modality, "US");
  data->putAndInsertString(DCM_Manufacturer, "Quillon");
  data->putAndInsertString(DCM_ReferringPhysicianName, "");
  data->putAndInsertString(DCM_TimezoneOffsetFromUTC, value("timezone").c_str());
  data->putAndInsertString(DCM_ManufacturerModelName, "Quillon");
  data->putAndInsertString(DCM_PatientName, value("patientname").c_str());
  data->putAndInsertString(DCM_PatientID, value("patientid").c_str());
  data->putAndInsertString(DCM_PatientBirthDate, value("birthdate").c_str());
  data->putAndInsertString(DCM_PatientSex, "");
  data->putAndInsertString(DCM_SoftwareVersions, QUILLON_VERSION);
  if (multiframe) {
    // Frame Time Vector: ms from each frame to the next, the first 0 (the capture records' times).
    std::string vector = "0";
    for (size_t i = 1; i < frames; ++i)
      vector += "\\" + Number(std::max(0.0, (part.frames[i].second - part.frames[i - 1].second) * 1000.0));
    data->putAndInsertString(DCM_FrameTimeVector, vector.c_str());
    const double span = part.frames[frames - 1].second - part.frames[0].second;
    // Intervals over time, not frames over time: 3 frames in 0.08 s are 2 intervals, hence 25.
    // Frames with equal times get no rate.
    if (span > 0.0) data->putAndInsertString(DCM_CineRate, std::to_string(std::lround((frames - 1) / span)).c_str());
  }
  if (spacingX > 0.0 && spacingY > 0.0) {
    DcmItem* region = nullptr;
    // Item number -2 appends a new item to the sequence.
    data->findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, -2);
    region->putAndInsertUint32(DCM_RegionLocationMinX0, 0);
    region->putAndInsertUint32(DCM_RegionLocationMinY0, 0);
    // The region covers the whole image and its last column and row are inclusive, hence the minus
    // one.
    region->putAndInsertUint32(DCM_RegionLocationMaxX1, static_cast<Uint32>(columns - 1));
    region->putAndInsertUint32(DCM_RegionLocationMaxY1, static_cast<Uint32>(rows - 1));
    region->putAndInsertUint16(DCM_RegionSpatialFormat, 1);
    region->putAndInsertUint16(DCM_RegionDataType, samples == 3 ? 2 : 1);
    region->putAndInsertUint32(DCM_RegionFlags, 0);
    // Unit 3 is centimetres, while the spacing is in millimetres: 0.2 mm becomes 0.02 in the
    // deltas below.
    region->putAndInsertUint16(DCM_PhysicalUnitsXDirection, 3);
    region->putAndInsertUint16(DCM_PhysicalUnitsYDirection, 3);
    region->putAndInsertFloat64(DCM_PhysicalDeltaX, spacingX / 10.0);
    region->putAndInsertFloat64(DCM_PhysicalDeltaY, spacingY / 10.0);
  }
  data->putAndInsertString(DCM_StudyInstanceUID, value("study").c_str());
  data->putAndInsertString(DCM_SeriesInstanceUID, value("series").c_str());
  data->putAndInsertString(DCM_StudyID, "");
  data->putAndInsertString(DCM_SeriesNumber, value("seriesnumber").c_str());
  data->putAndInsertString(DCM_InstanceNumber, value("instancenumber").c_str());
  data->putAndInsertString(DCM_Laterality, "");
  data->putAndInsertString(DCM_PatientOrientation, "");
  data->putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(samples));
  data->putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
  // 0 means the samples lie pixel by pixel, RGBRGB. The element belongs only to images with more
  // than one sample.
  if (samples == 3) data->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  if (multiframe) {
    data->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    // Tells readers that the frames advance by the Frame Time Vector set above.
    data->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTimeVector);
  }
  data->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
  data->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(columns));
  data->putAndInsertUint16(DCM_BitsAllocated, 8);
  data->putAndInsertUint16(DCM_BitsStored, 8);
  data->putAndInsertUint16(DCM_HighBit, 7);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  data->putAndInsertString(DCM_LossyImageCompression, "00");
}

void RemovePart(const std::string& part) {
  unlink((StemOf(part) + ".frames").c_str());
  unlink((StemOf(part) + ".dcm.partial").c_str());
  // The ".part" goes last: StaleParts looks for that name alone, so a removal cut short can still
  // be found and finished.
  unlink(part.c_str());
}

}  // namespace

// Writes the instance of a closed part and calls placed with its path. A part that can't be used
// is removed; when writing fails, its files stay for a later try. The files must no longer be
// written to.
bool WriteInstance(const std::string& part, std::string* dicom, std::string* reason,
                   const std::function<void(const std::string&)>& placed) {
  PartRecords records;
  if (!ReadPart(part, &records, reason)) {
    RemovePart(part);
    return false;
  }
  const int columns = std::stoi(records.values["columns"]);
  const int rows = std::stoi(records.values["rows"]);
  const int samples = std::stoi(records.values["samples"]);
  double spacingX = 0.0, spacingY = 0.0;
  std::istringstream(records.values["spacing"]) >> spacingX >> spacingY;
  const long long frameBytes = static_cast<long long>(columns) * rows * samples;
  const std::string framesPath = StemOf(part) + ".frames";
  struct stat info;
  // Only whole frames count: a file of 2000000 bytes with 786432 per frame holds 2. A missing file
  // or a zero frame size gives 0, which also avoids dividing by zero.
  const long long whole = stat(framesPath.c_str(), &info) == 0 && frameBytes > 0 ? info.st_size / frameBytes : 0;
  // A kill can leave either file ahead of the other, so just the frames present in both are used.
  const size_t frames = static_cast<size_t>(std::min<long long>(whole, static_cast<long long>(records.frames.size())));
  // Rows and Columns are 16-bit elements, hence 65535.
  if (frames == 0 || columns <= 0 || rows <= 0 || columns > 65535 || rows > 65535 || (samples != 1 && samples != 3)) {
    *reason = "no whole frame";
    RemovePart(part);
    return false;
  }
  records.frames.resize(frames);
  const std::string folder = part.substr(0, part.rfind('/') + 1);
  const std::string uid = records.values["instance"];
  // Named after its first and last frame numbers: frames 120 to 145 give "120-145.dcm", then
  // "120-145-2.dcm" if that is taken.
  const std::string base = folder + std::to_string(records.frames.front().first) + "-" +
                           std::to_string(records.frames.back().first);

  // The instance's name: the first free one, unless an earlier try already placed it.
  std::string target;
  for (int k = 1; target.empty(); ++k) {
    const std::string name = base + (k == 1 ? "" : "-" + std::to_string(k)) + ".dcm";
    struct stat existing;
    if (lstat(name.c_str(), &existing) != 0) {
      target = name;
    } else if (SameInstance(name, uid)) {
      *dicom = name;
      if (placed) placed(name);
      RemovePart(part);
      return true;
    }
  }

  const std::string partial = StemOf(part) + ".dcm.partial";
  DcmFileFormat file;
  FillDataset(file.getDataset(), records, frames, columns, rows, samples, spacingX, spacingY);
  // An earlier try may have left one behind.
  unlink(partial.c_str());
  // Explicit little endian has to match the header written by hand below. Group lengths are left
  // out, as they would not cover the element appended later.
  const OFCondition saved = file.saveFile(partial.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength, EGL_withoutGL);
  if (saved.bad()) {
    *reason = saved.text();
    unlink(partial.c_str());
    return false;
  }
  // Pixel Data, the dataset's last element, streamed from the frames file: OB, explicit length.
  const long long bytes = frameBytes * static_cast<long long>(frames);
  // DICOM values have even length, so 3 frames of 25 bytes, 75 in all, are stored as 76 with a
  // zero byte at the end.
  const long long padded = bytes + (bytes & 1);
  const int out = open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  const int in = open(framesPath.c_str(), O_RDONLY | O_CLOEXEC);
  bool written = out >= 0 && in >= 0;
  if (!written) *reason = strerror(errno);
  if (written) {
    const uint32_t length = static_cast<uint32_t>(padded);
    // Group and element, the type OB, two reserved bytes and a 32-bit length, low byte first. Two
    // frames of 786432 bytes are 0x180000, written as 00 00 18 00. The length includes the padding
    // byte.
    const unsigned char header[12] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0,
                                      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    int error = 0;
    written = WriteAll(out, header, sizeof header, &error);
    if (!written) *reason = strerror(error);
    written = written && CopyBytes(in, out, bytes, reason);
    const unsigned char pad = 0;
    if (written && padded != bytes && !WriteAll(out, &pad, 1, &error)) {
      written = false;
      *reason = strerror(error);
    }
    // The data must be on disk before the file gets its final name, or a power loss could leave a
    // named instance with missing pixels.
    if (written && fdatasync(out) != 0) {
      written = false;
      *reason = strerror(errno);
    }
  }
  if (in >= 0) close(in);
  // A failing close counts as a failed write, but doesn't replace the reason of an earlier
  // failure.
  if (out >= 0 && close(out) != 0 && written) {
    written = false;
    *reason = strerror(errno);
  }
  // link gives the finished file its name in one step and fails if the name has been taken since
  // the search above, where a rename would overwrite the other file.
  if (written && link(partial.c_str(), target.c_str()) != 0) {
    written = false;
    *reason = std::string(target) + ": " + strerror(errno);
  }
  // After a successful link this drops only the second name; after a failure it removes the
  // unfinished file.
  unlink(partial.c_str());
  if (!written) return false;
  *dicom = target;
  // Called while the part still exists: if the process dies before the call returns, the next
  // start finds the part and calls placed again.
  if (placed) placed(target);
  unlink(framesPath.c_str());
  unlink(part.c_str());
  return true;
}

// Finds parts whose process is gone, by the number in their names. A folder that can't be opened
// gives an empty list.
std::vector<std::string> StaleParts(const std::string& folder) {
  std::vector<std::string> parts;
  DIR* directory = opendir(folder.c_str());
  if (!directory) return parts;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    // The prefix takes 7 characters and ".part" 5, so 13 leaves at least one between them.
    if (name.compare(0, 7, ".dicom-") != 0 || name.size() < 13 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    const long pid = strtol(name.c_str() + 7, nullptr, 10);
    // Signal 0 sends nothing and only tests whether the process exists. Any failure but ESRCH,
    // such as EPERM for another user's process, means it may be alive, so its parts are left
    // alone, as are this process's own.
    if (pid <= 0 || pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != ESRCH)) continue;
    // The process is running and may still be adding frames.
    if (kill(static_cast<pid_t>(pid), 0) == 0) continue;
    parts.push_back(folder + "/" + name);
  }
  closedir(directory);
  std::sort(parts.begin(), parts.end());
  return parts;
}
