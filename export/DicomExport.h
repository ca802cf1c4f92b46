// A run folder's captures as the DICOM instances the viewer writes beside them: one series per
// capture span (the log's records that open a capture), split and named as capture splits and
// names them, the frames' times and spacing from the capture records.
#pragma once

#include <iosfwd>
#include <string>

// Writes the instances into folder; messages go to out (each file written) and err. 0 on
// success, 1 on failure.
int ExportDicom(const std::string& folder, std::ostream& out, std::ostream& err);
