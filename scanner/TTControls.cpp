/*
 * Turns typed C++ calls into automation calls. Each wrapper packs its arguments into VARIANTs with
 * S, L and T, passes them to InvokeHelper with the DISPID and the expected result type, and
 * unpacks the answer with AsBool or AsShort, or straight from lVal or bstrVal. The wrappers keep
 * no state of their own, so the order of calls is up to the callers, ScannerStartup and
 * OnFrameArrived among them.
 */
#include "scanner/TTControls.h"

namespace {

// Automation's true is -1, so nonzero is mapped to TRUE (1) and callers may compare with either
// constant.
BOOL AsBool(const VARIANT& value) {
  return value.lVal != 0 ? TRUE : FALSE;
}
// Keeps the low 16 bits, enough for the VT_I2 results it is used on.
short AsShort(const VARIANT& value) {
  return static_cast<short>(value.lVal);
}
// S, L and T fix the VARIANT type of an argument: a value sent through L goes out as a long even
// when it would fit a short.
VARIANT S(short value) {
  return VARIANT::Short(value);
}
VARIANT L(long value) {
  return VARIANT::Long(value);
}
// A null text is sent as an empty one.
VARIANT T(LPCSTR value) {
  return VARIANT::Text(value ? value : "");
}

}  // namespace

// Used in two places: Create below passes it to CreateControl, and the dialog template holds its
// address to say which control to build.
const CLSID CTTAutomate::clsid = {0xb11b94f1, 0x185b, 0x461f, {0xb3, 0x1e, 0xee, 0xa7, 0xe1, 0x27, 0x5a, 0xeb}};
const CLSID CTTFrameReceiver::clsid = {0x41b40ecd, 0x6ae5, 0x4968, {0xbe, 0x9d, 0xcb, 0x32, 0x7d, 0x82, 0x71, 0x26}};

// The class name is ignored, since the CLSID decides what is created; the parameter only keeps the
// usual Create signature.
BOOL CTTAutomate::Create(LPCSTR, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateControl(clsid, windowName, style, rect, parent, id);
}

BOOL CTTAutomate::OpenTT2000() { return AsBool(InvokeHelper(DISPID_OpenTT2000, VT_BOOL)); }
BOOL CTTAutomate::CloseTT2000() { return AsBool(InvokeHelper(DISPID_CloseTT2000, VT_BOOL)); }
BOOL CTTAutomate::Command5() { return AsBool(InvokeHelper(DISPID_Command5, VT_BOOL)); }
BOOL CTTAutomate::SetExam(LPCSTR examName) { return AsBool(InvokeHelper(DISPID_SetExam, VT_BOOL, {T(examName)})); }
BOOL CTTAutomate::Command7() { return AsBool(InvokeHelper(DISPID_Command7, VT_BOOL)); }
BOOL CTTAutomate::SetFocusDepth(short millimetres) { return AsBool(InvokeHelper(DISPID_SetFocusDepth, VT_BOOL, {S(millimetres)})); }
short CTTAutomate::GetTGCPosition(short slider) { return AsShort(InvokeHelper(DISPID_GetTGCPosition, VT_I2, {S(slider)})); }
BOOL CTTAutomate::SetTGCPosition(short slider, short position) {
  return AsBool(InvokeHelper(DISPID_SetTGCPosition, VT_BOOL, {S(slider), S(position)}));
}
BOOL CTTAutomate::Command18() { return AsBool(InvokeHelper(DISPID_Command18, VT_BOOL)); }
BOOL CTTAutomate::Command19() { return AsBool(InvokeHelper(DISPID_Command19, VT_BOOL)); }
BOOL CTTAutomate::SetContrast(short contrast) { return AsBool(InvokeHelper(DISPID_SetContrast, VT_BOOL, {S(contrast)})); }
BOOL CTTAutomate::SetOption28(short enabled) { return AsBool(InvokeHelper(DISPID_SetOption28, VT_BOOL, {S(enabled)})); }
// Unlike most setters this one returns the control's short as it is, not a BOOL.
short CTTAutomate::SetValuePair31(long first, long second) {
  return AsShort(InvokeHelper(DISPID_SetValuePair31, VT_I2, {L(first), L(second)}));
}
// The list follows the parameter order, and each helper matches its parameter's type: only
// bufferSize is a long.
BOOL CTTAutomate::OpenFrameStreamTransmitter(LPCSTR streamName, short a, long bufferSize, LPCSTR b, short c) {
  return AsBool(InvokeHelper(DISPID_OpenFrameStreamTransmitter, VT_BOOL, {T(streamName), S(a), L(bufferSize), T(b), S(c)}));
}
BOOL CTTAutomate::StartTransmitting() { return AsBool(InvokeHelper(DISPID_StartTransmitting, VT_BOOL)); }
BOOL CTTAutomate::StopTransmitting() { return AsBool(InvokeHelper(DISPID_StopTransmitting, VT_BOOL)); }
short CTTAutomate::GetTransmitterStatus() { return AsShort(InvokeHelper(DISPID_GetTransmitterStatus, VT_I2)); }
BOOL CTTAutomate::SetValueTriple38(short a, short b, short c) {
  return AsBool(InvokeHelper(DISPID_SetValueTriple38, VT_BOOL, {S(a), S(b), S(c)}));
}
short CTTAutomate::GetBrightness() { return AsShort(InvokeHelper(DISPID_GetBrightness, VT_I2)); }
short CTTAutomate::GetContrast() { return AsShort(InvokeHelper(DISPID_GetContrast, VT_I2)); }
short CTTAutomate::GetDepth() { return AsShort(InvokeHelper(DISPID_GetDepth, VT_I2)); }
short CTTAutomate::GetFocusDepth() { return AsShort(InvokeHelper(DISPID_GetFocusDepth, VT_I2)); }
// The CString is built from bstrVal while the returned VARIANT still exists, as a temporary lives
// until the end of the return statement.
CString CTTAutomate::GetImageIntensityMap() { return InvokeHelper(DISPID_GetImageIntensityMap, VT_BSTR).bstrVal; }
short CTTAutomate::GetPersistence() { return AsShort(InvokeHelper(DISPID_GetPersistence, VT_I2)); }
CString CTTAutomate::GetSmoothingAlgorithm() { return InvokeHelper(DISPID_GetSmoothingAlgorithm, VT_BSTR).bstrVal; }
short CTTAutomate::GetImagingOperState() { return AsShort(InvokeHelper(DISPID_GetImagingOperState, VT_I2)); }
CString CTTAutomate::GetExamName() { return InvokeHelper(DISPID_GetExamName, VT_BSTR).bstrVal; }
BOOL CTTAutomate::SetImagingMode(short mode) { return AsBool(InvokeHelper(DISPID_SetImagingMode, VT_BOOL, {S(mode)})); }
short CTTAutomate::GetImagingMode() { return AsShort(InvokeHelper(DISPID_GetImagingMode, VT_I2)); }

BOOL CTTFrameReceiver::Create(LPCSTR, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateControl(clsid, windowName, style, rect, parent, id);
}

// DISPIDs count per control: 1 is OpenFrameReceiver here and OpenTT2000 on the automation control,
// so an id only has meaning on its own wrapper.
BOOL CTTFrameReceiver::OpenFrameReceiver(LPCSTR streamName) {
  return AsBool(InvokeHelper(DISPID_OpenFrameReceiver, VT_BOOL, {T(streamName)}));
}
BOOL CTTFrameReceiver::CloseFrameReceiver() { return AsBool(InvokeHelper(DISPID_CloseFrameReceiver, VT_BOOL)); }
// OnFrameArrived calls this last, after it has finished with the header and pixel addresses.
BOOL CTTFrameReceiver::FrameDone() { return AsBool(InvokeHelper(DISPID_FrameDone, VT_BOOL)); }
// The address travels as a VT_I4 number; OnFrameArrived casts it back to a pointer and transfers
// nothing when it is 0.
long CTTFrameReceiver::GetFrameBitmapInfo() { return InvokeHelper(DISPID_GetFrameBitmapInfo, VT_I4).lVal; }
long CTTFrameReceiver::GetFrameBits() { return InvokeHelper(DISPID_GetFrameBits, VT_I4).lVal; }
CString CTTFrameReceiver::GetFrameAcquisitionTime() { return InvokeHelper(DISPID_GetFrameAcquisitionTime, VT_BSTR).bstrVal; }
