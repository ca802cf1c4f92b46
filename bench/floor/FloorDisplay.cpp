// The display floor: the least a GLUT program can do to show the viewer's frames, measured
// under the same X server. It uploads a 512 x 1024 RGB texture, draws it as one rotated quad
// with the viewer's GL state (linear filtering, blend environment) and swaps, as fast as it
// can, for a given time. Prints the frames per second and the median time of one display.
//
// Given a frame rate it is the least receiver instead: a thread puts a frame in a shared buffer
// at that rate and announces it through an eventfd; the main thread sleeps on the eventfd and the
// X connection together, copies each announced frame out of the shared buffer and draws it once, and prints its own CPU time per drawn frame (after the first
// second, so the window's start is left out).
//
// Given "igtl <port>" instead of a rate it is the least OpenIGTLink receiver: a thread connects
// to a sender on this machine, reads each IMAGE message (header, then body; no CRC check) and
// hands its 8-bit RGB pixels over the same way; the main thread draws them as they came, at
// the message's size. It ends when the sender closes the connection (or after the seconds).
//
//   quillon_floor [seconds] [frames per second]    (defaults: 10, as fast as it can)
//   quillon_floor <seconds> igtl <port>
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const int kWidth = 512, kHeight = 1024;
int textureWidth = kWidth, textureHeight = kHeight;  // of the frame drawn
std::vector<unsigned char> frames[2];  // two pictures in turn, so each upload is a new one
double seconds = 10;
Clock::time_point start;
long shown = 0;
std::vector<double> displayMs;
double rate = 0;  // frames per second announced; 0: draw as fast as it can
int frameFd = -1;
std::mutex handOver;              // guards shared
std::vector<unsigned char> shared;  // the frame the thread put last
std::vector<unsigned char> taken;   // the one drawn
int sharedWidth = kWidth, sharedHeight = kHeight;  // of shared, under handOver
int igtlPort = 0;  // > 0: the OpenIGTLink receiver
std::atomic<bool> senderGone{false};
// The paced mode's measured window: from the first display after one second.
bool measuring = false;
long shownAtMeasure = 0;
double cpuAtMeasure = 0;
Clock::time_point measureStart;

double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void OnDisplay() {
  const Clock::time_point begin = Clock::now();
  glClear(GL_COLOR_BUFFER_BIT);
  glTexImage2D(GL_TEXTURE_2D, 0, 3, textureWidth, textureHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
               rate > 0 || igtlPort > 0 ? taken.data() : frames[shown % 2].data());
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
  if (rate > 0 && !measuring && elapsed >= 1) {
    measuring = true;
    shownAtMeasure = shown;
    cpuAtMeasure = ThreadCpuMs();
    measureStart = end;
  }
  if (elapsed >= seconds || senderGone) {
    std::sort(displayMs.begin(), displayMs.end());
    printf("Floor: %.1f frames per second, %.2f ms median per display, %ld frames in %.1f s\n", shown / elapsed,
           displayMs[displayMs.size() / 2], shown, elapsed);
    if (measuring && shown > shownAtMeasure)
      printf("Floor at %g fps: %.1f drawn/s, main thread %.3f ms CPU per drawn frame\n", rate,
             (shown - shownAtMeasure) / std::chrono::duration<double>(end - measureStart).count(),
             (ThreadCpuMs() - cpuAtMeasure) / (shown - shownAtMeasure));
    fflush(stdout);
    exit(0);
  }
}

// Announces a frame every 1 / rate s, as a source's thread does.
void Announce() {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  long made = 0;
  for (Clock::time_point due = Clock::now();; due += period) {
    std::this_thread::sleep_until(due);
    {
      std::lock_guard<std::mutex> lock(handOver);
      memcpy(shared.data(), frames[made++ % 2].data(), shared.size());
    }
    const uint64_t one = 1;
    if (write(frameFd, &one, sizeof one) < 0) return;
  }
}

bool ReadAll(int socket, unsigned char* into, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(socket, into, size, 0);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

unsigned BigEndian(const unsigned char* bytes, int count) {
  unsigned value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Receives a sender's IMAGE messages (header version 1: a 58-byte header, then a 72-byte image
// header and the pixels) and announces each 8-bit RGB one.
void Receive() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(igtlPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("connect");
    exit(1);
  }
  std::vector<unsigned char> body;
  for (;;) {
    unsigned char header[58];
    if (!ReadAll(socket, header, sizeof header)) break;
    const uint64_t size = static_cast<uint64_t>(BigEndian(header + 42, 4)) << 32 | BigEndian(header + 46, 4);
    body.resize(size);
    if (!ReadAll(socket, body.data(), body.size())) break;
    if (memcmp(header + 2, "IMAGE", 6) != 0 || size < 72 || body[2] != 3 || body[3] != 3) continue;
    const int width = static_cast<int>(BigEndian(&body[6], 2)), height = static_cast<int>(BigEndian(&body[8], 2));
    if (static_cast<uint64_t>(width) * height * 3 > size - 72) continue;
    {
      std::lock_guard<std::mutex> lock(handOver);
      shared.assign(body.begin() + 72, body.begin() + 72 + static_cast<size_t>(width) * height * 3);
      sharedWidth = width, sharedHeight = height;
    }
    const uint64_t count = 1;
    if (write(frameFd, &count, sizeof count) < 0) break;
  }
  senderGone = true;
  const uint64_t count = 1;
  if (write(frameFd, &count, sizeof count) < 0) return;
}

// The paced loop: sleeps on the frame's eventfd and the X connection, draws each frame once.
void PacedLoop() {
  Display* display = glXGetCurrentDisplay();
  std::thread(igtlPort > 0 ? Receive : Announce).detach();
  for (;;) {
    glutMainLoopEvent();
    if (XEventsQueued(display, QueuedAlready) > 0) continue;
    pollfd watched[2] = {{frameFd, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    poll(watched, 2, -1);
    if (watched[0].revents & POLLIN) {
      uint64_t count;
      if (read(frameFd, &count, sizeof count) == sizeof count) {
        std::lock_guard<std::mutex> lock(handOver);
        taken = shared;
        textureWidth = sharedWidth, textureHeight = sharedHeight;
        glutPostRedisplay();
      }
    }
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
  if (argc > 3 && strcmp(argv[2], "igtl") == 0) igtlPort = atoi(argv[3]);
  else if (argc > 2) rate = atof(argv[2]);
  for (int k = 0; k < 2; ++k) {
    frames[k].resize(3 * kWidth * kHeight);
    for (size_t i = 0; i < frames[k].size(); ++i) frames[k][i] = static_cast<unsigned char>((i * 7 + k * 91) >> 3);
  }
  glutInitDisplayMode(GLUT_DOUBLE);
  glutCreateWindow("floor");
  glutDisplayFunc(OnDisplay);
  if (rate <= 0 && igtlPort <= 0) glutIdleFunc(OnIdle);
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
  if (rate > 0 || igtlPort > 0) {
    frameFd = eventfd(0, EFD_CLOEXEC);
    shared = taken = frames[0];
    PacedLoop();
  }
  glutMainLoop();
}
