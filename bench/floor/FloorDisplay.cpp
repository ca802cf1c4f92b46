// The display floor: the least a GLUT program can do to show the viewer's frames, measured
// under the same X server. It uploads a 512 x 1024 RGB texture, draws it as one rotated quad
// with the viewer's GL state (linear filtering, blend environment) and swaps, as fast as it
// can, for a given time. Prints the frames per second and the median time of one display.
//
//   quillon_floor [seconds]    (default 10)
#include <GL/freeglut.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const int kWidth = 512, kHeight = 1024;
std::vector<unsigned char> frames[2];  // two pictures in turn, so each upload is a new one
double seconds = 10;
Clock::time_point start;
long shown = 0;
std::vector<double> displayMs;

void OnDisplay() {
  const Clock::time_point begin = Clock::now();
  glClear(GL_COLOR_BUFFER_BIT);
  glTexImage2D(GL_TEXTURE_2D, 0, 3, kWidth, kHeight, 0, GL_RGB, GL_UNSIGNED_BYTE, frames[shown % 2].data());
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glRotatef(270, 0, 0, 1);
  glBegin(GL_QUADS);
  glColor3d(1, 1, 1);
  glTexCoord2d(0, 1);
  glVertex3d(-1, -1, 0);
  glTexCoord2d(0, 0);
  glVertex3d(-1, 1, 0);
  glTexCoord2d(1, 0);
  glVertex3d(1, 1, 0);
  glTexCoord2d(1, 1);
  glVertex3d(1, -1, 0);
  glEnd();
  glutSwapBuffers();
  const Clock::time_point end = Clock::now();
  displayMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  ++shown;
  const double elapsed = std::chrono::duration<double>(end - start).count();
  if (elapsed >= seconds) {
    std::sort(displayMs.begin(), displayMs.end());
    printf("Floor: %.1f frames per second, %.2f ms median per display, %ld frames in %.1f s\n", shown / elapsed,
           displayMs[displayMs.size() / 2], shown, elapsed);
    exit(0);
  }
}

void OnIdle() { glutPostRedisplay(); }

void OnReshape(int width, int height) {
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-1, 1, -1, 1, -1, 1);
}

}  // namespace

int main(int argc, char** argv) {
  glutInitWindowPosition(0, 0);
  glutInitWindowSize(kWidth, kHeight);
  glutInit(&argc, argv);
  if (argc > 1) seconds = atof(argv[1]);
  for (int k = 0; k < 2; ++k) {
    frames[k].resize(3 * kWidth * kHeight);
    for (size_t i = 0; i < frames[k].size(); ++i) frames[k][i] = static_cast<unsigned char>((i * 7 + k * 91) >> 3);
  }
  glutInitDisplayMode(GLUT_DOUBLE);
  glutCreateWindow("floor");
  glutDisplayFunc(OnDisplay);
  glutIdleFunc(OnIdle);
  glutReshapeFunc(OnReshape);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);
  glEnable(GL_TEXTURE_2D);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glutFullScreen();
  start = Clock::now();
  glutMainLoop();
}
