// The exit handler's steps (ExitCall.h).
#include "ExitCall.h"

#include <unistd.h>

#include "DllCaller.h"
#include "GUILog.h"

namespace ExitCall {

void closeAndEndNow(int status) {
  ModuleCaller_Backend::getInstance().unloadAtExit();
  _exit(status);
}

namespace {

// Where the process must end here: at once with a known code, else the
// library closed for the exit that goes on.
void endHere(int status) {
  if (status >= 0) closeAndEndNow(status);
  ModuleCaller_Backend::getInstance().unloadAtExit();
}

}  // namespace

void run(ListenerLife& life, int status, const std::function<void()>& settleHost) {
  life.beginExitCall();
  if (ListenerLife::onListenerThread()) {
    logAddon("exit(%d) called inside a poll, ending the process here", status);
    life.settleForExit();
    endHere(status);
    return;
  }
  if (life.onRoundThread()) {
    logAddon("exit(%d) called inside the engine stop, ending the process here", status);
    endHere(status);
    return;
  }
  life.stopForExitCall();
  if (settleHost) settleHost();
  // The backend caller closes the library after this handler: a stop's
  // round must not be in the backend then.
  if (!life.settleForExit()) {
    logAddon("exit(%d) while the engine stop does not end, ending the process here", status);
    endHere(status);
  }
}

}  // namespace ExitCall
