/*
 * Turns one vessel finding into a DICOM structured report and saves it in the run folder.
 * WriteVesselReport builds the content tree item by item through Add, fills in the study and
 * series, writes the document to a data set and replaces there what the toolkit chose itself. The
 * file is first saved under a partial name and then linked to the first free "vessel-<n>.dcm". The
 * tree keeps a current item, and each new item is placed relative to it, so the order of the Add
 * calls decides the report's structure.
 */
#include "record/VesselReport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmsr/dsrdoc.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Codes of this program's own, but Diameter, which SNOMED names.
DSRCodedEntryValue Code(const char* value, const char* meaning) {
  // DICOM sets aside coding scheme names that begin with "99" for private codes.
  return DSRCodedEntryValue(value, "99QUILLON", meaning);
}

// Rounds to the digits asked for: 3.26 gives "3.3" with one and "3.26" with two.
std::string Fixed(double value, int digits) {
  char text[32];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Adds an item of the given type after the current one (or below it, the first child) and names it.
bool Add(DSRDocumentTree& tree, DSRTypes::E_RelationshipType relation, DSRTypes::E_ValueType type,
         DSRTypes::E_AddMode mode, const DSRCodedEntryValue& name) {
  // A node ID of 0 means the tree refused the item. On success the new item is the current one,
  // which is why callers set its value through getCurrentContentItem straight after.
  if (tree.addContentItem(relation, type, mode) == 0) return false;
  return tree.getCurrentContentItem().setConceptName(name).good();
}

}  // namespace

bool WriteVesselReport(const std::string& folder, const StudyContext& study, const std::string& seriesUid,
                       int seriesNumber, int instanceNumber, const VesselFinding& finding, const ImageReference* image,
                       std::string* path, std::string* reason) {
  DSRDocument document(DSRTypes::DT_ComprehensiveSR);
  document.setSpecificCharacterSetType(DSRTypes::CS_UTF8);
  DSRDocumentTree& tree = document.getTree();
  const DSRCodedEntryValue mm("mm", "UCUM", "millimeter");
  // built chains the steps with &&: after the first failure nothing more is added, and no value
  // lands on the wrong item.
  bool built = Add(tree, DSRTypes::RT_isRoot, DSRTypes::VT_Container, DSRTypes::AM_afterCurrent,
                   Code("VESSEL", "Vessel detection"));
  std::string found = std::to_string(finding.vessels) + (finding.vessels == 1 ? " vessel" : " vessels") +
                      " found; the marked one" + (finding.kind.empty() ? "" : " (" + finding.kind + ")") +
                      " centred at column " + std::to_string(finding.column) + ", row " + std::to_string(finding.row) +
                      " (buffer pixels)";
  if (finding.spacing.Known())
    found += ", " + Fixed(finding.depthMm, 1) + " mm deep, " + Fixed(finding.diameterMm, 1) + " mm across";
  else
    found += ", spacing unknown";
  // The first child goes below the root container; the items after it use AM_afterCurrent and so
  // become its siblings.
  built = built && Add(tree, DSRTypes::RT_contains, DSRTypes::VT_Text, DSRTypes::AM_belowCurrent,
                       Code("FINDING", "Finding")) &&
          tree.getCurrentContentItem().setStringValue(found).good();
  built = built && Add(tree, DSRTypes::RT_contains, DSRTypes::VT_DateTime, DSRTypes::AM_afterCurrent,
                       Code("FRAMETIME", "Frame acquisition time")) &&
          tree.getCurrentContentItem().setStringValue(DicomDateTime(finding.siteSeconds)).good();
  // Without a known spacing there are no millimetres to give, so both measurements are left out
  // and the text says so.
  if (finding.spacing.Known()) {
    built = built && Add(tree, DSRTypes::RT_contains, DSRTypes::VT_Num, DSRTypes::AM_afterCurrent,
                         Code("DEPTH", "Vessel centre depth")) &&
            tree.getCurrentContentItem().setNumericValue(DSRNumericMeasurementValue(Fixed(finding.depthMm, 2), mm)).good();
    built = built && Add(tree, DSRTypes::RT_contains, DSRTypes::VT_Num, DSRTypes::AM_afterCurrent,
                         DSRCodedEntryValue("81827009", "SCT", "Diameter")) &&
            tree.getCurrentContentItem().setNumericValue(DSRNumericMeasurementValue(Fixed(finding.diameterMm, 2), mm)).good();
  }
  if (image) {
    // The centre as a point on the frame it was measured on (pixel centres at +0.5).
    DSRSpatialCoordinatesValue point(DSRTypes::GT_Point);
    // Column 120 becomes 120.5, the middle of that pixel, as whole numbers fall on pixel edges.
    point.getGraphicDataList().addItem(static_cast<float>(finding.column + 0.5), static_cast<float>(finding.row + 0.5));
    built = built && Add(tree, DSRTypes::RT_contains, DSRTypes::VT_SCoord, DSRTypes::AM_afterCurrent,
                         Code("CENTRE", "Vessel centre")) &&
            tree.getCurrentContentItem().setSpatialCoordinates(point).good();
    DSRImageReferenceValue reference(image->sopClass, image->sopInstance);
    // Without a frame list the reference stands for the whole instance, so a frame of 0 leaves the
    // list empty.
    if (image->frame > 0) reference.getFrameList().addItem(static_cast<Sint32>(image->frame));
    // The image goes below the point, which is selected from it. This leaves the current item one
    // level deeper: an item added after it with AM_afterCurrent would land under the point, not
    // under the root.
    built = built && Add(tree, DSRTypes::RT_selectedFrom, DSRTypes::VT_Image, DSRTypes::AM_belowCurrent,
                         Code("FRAME", "Measured frame")) &&
            tree.getCurrentContentItem().setImageReference(reference).good();
    // An instance referenced in the content also has to be listed in the report's evidence, by
    // study, series, class and instance.
    built = built && document.getCurrentRequestedProcedureEvidence()
                         .addItem(study.studyUid, image->seriesUid, image->sopClass, image->sopInstance)
                         .good();
  }
  if (!built) {
    *reason = "the report's content did not build";
    return false;
  }
  // This also makes up a series UID, which is replaced by seriesUid once the data set is written.
  document.createNewSeriesInStudy(study.studyUid.c_str());
  document.setPatientID(study.patientId);
  document.setPatientName(study.patientName);
  document.setPatientBirthDate(study.birthDate);
  document.setAccessionNumber(study.accession);
  document.setStudyDate(study.studyDate);
  document.setStudyTime(study.studyTime);
  document.setTimezoneOffsetFromUTC(study.timezone);
  document.setManufacturer("Quillon");
  document.setManufacturerModelName("Quillon");
  document.setSeriesNumber(std::to_string(seriesNumber));
  document.setInstanceNumber(std::to_string(instanceNumber));
  document.setSeriesDescription("Vessel detections");
  document.completeDocument();

  DcmFileFormat file;
  DcmDataset* data = file.getDataset();
  OFCondition result = document.write(*data);
  if (result.bad()) {
    *reason = result.text();
    return false;
  }
  // The run's series, and content dated by the frame, in the site's clock.
  const std::string content = DicomDateTime(finding.siteSeconds);
  // These come after document.write, which puts in the document's own values. The date is the
  // first 8 characters of "YYYYMMDDhhmmss.ffffff", the time the rest.
  data->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
  data->putAndInsertString(DCM_ContentDate, content.substr(0, 8).c_str());
  data->putAndInsertString(DCM_ContentTime, content.substr(8).c_str());
  data->putAndInsertString(DCM_SoftwareVersions, QUILLON_VERSION);

  // The process ID keeps two running processes from sharing the name; the unlink removes one left
  // by an earlier process with the same ID.
  const std::string partial = folder + "/.vessel-" + std::to_string(getpid()) + ".partial";
  unlink(partial.c_str());
  result = file.saveFile(partial.c_str(), EXS_LittleEndianExplicit);
  if (result.bad()) {
    *reason = result.text();
    unlink(partial.c_str());
    return false;
  }
  for (int n = 1;; ++n) {
    const std::string name = folder + "/vessel-" + std::to_string(n) + ".dcm";
    // link fails with EEXIST where rename would replace the file, so an earlier report is never
    // overwritten. With vessel-1 and vessel-2 taken, the third try gets vessel-3, and the name
    // appears only once the file is complete.
    if (link(partial.c_str(), name.c_str()) == 0) {
      *path = name;
      break;
    }
    // Any other error would come back at each number, so it ends the search. The reason is taken
    // before unlink can change errno.
    if (errno != EEXIST) {
      *reason = name + ": " + strerror(errno);
      unlink(partial.c_str());
      return false;
    }
  }
  // Only the partial name goes; the data stays under the linked one.
  unlink(partial.c_str());
  return true;
}
