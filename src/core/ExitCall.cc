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

void run(ListenerLife& life, int status, const std::function<void()>& settleHost) {
  life.beginExitCall();
  if (ListenerLife::onListenerThread()) {
    logAddon("exit(%d) called inside a poll, ending the process here", status);
    life.settleForExit();
    closeAndEndNow(status);
  }
  if (life.onRoundThread()) {
    logAddon("exit(%d) called inside the engine stop, ending the process here", status);
    closeAndEndNow(status);
  }
  life.stopForExitCall();
  if (settleHost) settleHost();
  // The backend caller closes the library after this handler: a stop's
  // round must not be in the backend then.
  if (!life.settleForExit()) {
    logAddon("exit(%d) while the engine stop does not end, ending the process here", status);
    closeAndEndNow(status);
  }
}

}  // namespace ExitCall
