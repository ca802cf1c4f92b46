/* Preloaded into the sanitized end-to-end run only: keeps every shared object loaded until the
   process ends, so that the leak check at exit can still name the library (Mesa's GL driver is
   otherwise unloaded first, and its leaks would come without a name a suppression can match). */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
