// The simulated scanner's whole screen, as a frame grabber or a video clip hands it over: a
// 1920 x 1080 RGB screen with a header of text and numbers, a clock that ticks, an orange logo,
// a colour bar, a green ECG sweep, a linear B-mode image in a tinted gray map with compression
// noise, and a colour box (its outline drawn) inside which the flow shows: pulsatile arteries
// coloured in systole only (30-40 % of each cycle) beside steady veins, sparse colour noise and
// occasional flashes. The screen reaches the viewer through the geometry rule as a 24-bit frame,
// the video path's form.
//
// The scene ("screen", ScreenScene) keeps its vessels in display-buffer pixels like every scene;
// the screen places them through the geometry rule's inverse.
#pragma once

#include "sources/FrameForms.h"
#include "sources/simulated/SimulatedScene.h"

#include <cstdint>
#include <vector>

SimulatedScene ScreenScene(uint32_t seed);

class SimulatedScreen {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  explicit SimulatedScreen(const SimulatedScene& scene);

  // The screen of frame frameNumber at time seconds, in Color Doppler (imaging mode 3) or B-mode,
  // placed into frame (a 24-bit frame of the video path's form).
  void Render(const ScannerImaging& imaging, long frameNumber, double seconds, SourceFrame* frame);
  // The screen itself after Render: red, green, blue per pixel, row by row.
  const std::vector<unsigned char>& Pixels() const { return m_Screen; }

  // Display-buffer pixels to screen pixels and back (the geometry rule's scale for this size).
  static double Scale();
  static double ScreenOf(double display) { return (display + 0.5) / Scale() - 0.5; }
  static double DisplayOf(double screen) { return (screen + 0.5) * Scale() - 0.5; }

  // Whether vessel v is flowing (coloured) at time seconds.
  static bool Flowing(const SceneVessel& vessel, double seconds);

 private:
  void BuildBase();

  SimulatedScene m_Scene;
  std::vector<unsigned char> m_Base;    // the still screen: furniture and B-mode, no noise, no flow
  std::vector<unsigned char> m_Screen;  // the frame's screen
  std::vector<int8_t> m_Noise;          // compression noise, a table read from a per-frame offset
  ImageFitter m_Fitter;
};
