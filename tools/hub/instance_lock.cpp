/*
 * Takes the pid lock beside the journal and turns a refusal into a ConfigError whose text tells a
 * lock held elsewhere from a file that could not be opened or locked.
 */
#include "instance_lock.h"

#include <cstring>

#include "config.h"

namespace ziduve::hub {

InstanceLock::InstanceLock(const std::string &journal_file)
    : lock_(tools::PidLock::take_or_throw(journal_file + ".lock", [&](const tools::PidLockRefusal &refusal) {
          // Only the other causes carry an errno value worth printing; here an unread pid becomes
          // "desconhecido".
          if (refusal.cause == tools::PidLockRefusal::Held)
              return ConfigError("o diário " + journal_file + " já está em uso pelo ziduve-hub de pid " +
                                 (refusal.holder.empty() ? std::string("desconhecido") : refusal.holder) +
                                 "; um hub por diário (e por SAT)");
          const char *step = refusal.cause == tools::PidLockRefusal::OpenFailed ? "criar" : "travar";
          return ConfigError(std::string("diário: não foi possível ") + step + " " + journal_file + ".lock (" +
                             std::strerror(refusal.error) + ")");
      })) {}

}  // namespace ziduve::hub
