/*
 * Shared error values for the docker code, each made once. They are returned as they are or
 * wrapped with a cause, as checkCompose does with ErrComposeNotFound, so callers can recognise
 * them.
 */
#include "docker/errors.h"

namespace morvik::docker {

const sys::Error ErrBotNotFound = sys::Error::New("bot not found");
const sys::Error ErrEmptyPairs = sys::Error::New("empty pairs");
const sys::Error ErrComposeNotConfigured = sys::Error::New("compose not configured");
const sys::Error ErrComposeNotFound = sys::Error::New("compose file not found");
const sys::Error ErrUnsupportedAction = sys::Error::New("unsupported docker action");
// JobQueue::Enqueue returns this when the alias already has a job waiting or running.
const sys::Error ErrAliasActive = sys::Error::New("该机器人正在启动或已在队列中，请稍后重试");
const sys::Error ErrManagerNotConfigured = sys::Error::New("docker manager is not configured");
const sys::Error ErrComposeCommandNotFound = sys::Error::New("docker compose command not found");
const sys::Error ErrExecutorNotConfigured = sys::Error::New("docker executor not configured");
const sys::Error ErrQueueNotInitialized = sys::Error::New("docker queue not initialized");

}  // namespace morvik::docker
