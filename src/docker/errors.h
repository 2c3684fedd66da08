// The named errors of container control. Callers (the container endpoints, pair editing,
// deployment) compare them by identity with sys::Is, through any wrapping.
#pragma once

#include "sys/error.h"

namespace morvik::docker {

extern const sys::Error ErrBotNotFound;            // "bot not found"
extern const sys::Error ErrEmptyPairs;             // "empty pairs"
extern const sys::Error ErrComposeNotConfigured;   // "compose not configured"
extern const sys::Error ErrComposeNotFound;        // "compose file not found" (wraps the stat error)
extern const sys::Error ErrUnsupportedAction;      // "unsupported docker action"
extern const sys::Error ErrAliasActive;            // a job for the alias is waiting or running
extern const sys::Error ErrManagerNotConfigured;   // "docker manager is not configured"
extern const sys::Error ErrComposeCommandNotFound; // "docker compose command not found"
extern const sys::Error ErrExecutorNotConfigured;  // "docker executor not configured"
extern const sys::Error ErrQueueNotInitialized;    // "docker queue not initialized"

}  // namespace morvik::docker
