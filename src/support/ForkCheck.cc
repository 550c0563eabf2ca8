/*
 * Records the constructing process's id and later compares it with getpid().
 */
#include "ForkCheck.h"

#include <unistd.h>

ProcessOwner::ProcessOwner() noexcept : m_nPid(getpid()) {}

bool ProcessOwner::inForkedChild() const noexcept { return getpid() != m_nPid; }
