/* Where the main interpreter keeps the state of its interpreter lock, for a
 * thread that wants to see whether the lock is held before it asks for it
 * (callback.cpp). CPython has no public call for that; the word lives in the
 * interpreter's own structures, whose layout belongs to one CPython minor
 * version, so this file is C (the internal headers are not C++) and gives the
 * address only where it can confirm the layout: the headers it is built with
 * are those of the running minor version, and the interpreter's lock pointer
 * points at the lock the interpreter embeds. Anywhere else it gives null and
 * callers take the lock without looking first. */
#define Py_BUILD_CORE 1
#include <Python.h>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include <internal/pycore_interp.h>
#define VORLIT_LOCK_LAYOUT_KNOWN 1
#endif

/* Needs the interpreter lock. The word reads 1 while some thread holds the
 * lock and 0 while it is free; it stays valid while the interpreter lives. */
const int* vorlitpy_interpreter_lock_word(void) {
#ifdef VORLIT_LOCK_LAYOUT_KNOWN
  if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) {
    return NULL; /* another minor version than the headers describe */
  }
  PyInterpreterState* interp = PyInterpreterState_Main();
  if (interp == NULL || interp->ceval.gil != &interp->_gil) {
    return NULL;
  }
  const int* word = (const int*)&interp->_gil.locked._value;
  /* This thread holds the lock: the word must say so. */
  if (__atomic_load_n(word, __ATOMIC_RELAXED) != 1) {
    return NULL;
  }
  return word;
#else
  return NULL;
#endif
}

/* Needs the interpreter lock. The first word of the mutex that guards the
 * lock's hand-over (glibc's mutex: 0 while nobody holds it), or NULL where
 * that layout is not known. A thread releasing the interpreter lock writes
 * the state word free while it still holds this mutex, and only then signals
 * a waiter and unlocks. */
const int* vorlitpy_interpreter_lock_mutex_word(void) {
#if defined(VORLIT_LOCK_LAYOUT_KNOWN) && defined(__GLIBC__)
  if (vorlitpy_interpreter_lock_word() == NULL) {
    return NULL;
  }
  PyInterpreterState* interp = PyInterpreterState_Main();
  return (const int*)&interp->_gil.mutex;
#else
  return NULL;
#endif
}
