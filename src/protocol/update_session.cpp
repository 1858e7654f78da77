/*
 * Builds a session that keeps references to the caller's link, job and package, copies the
 * options, and owns only the frame layer it creates over that link.
 */
#include "protocol/update_session.h"

#include "protocol/frame_link.h"

namespace korvel {

// The frame layer takes its echo setting from these options, and runUpdate sets it again from the
// options current at each update.
UpdateSession::UpdateSession(ByteLink& link, JobContext& job, const UpdatePackage& package,
                             const UpdateOptions& options)
    : link_(link),
      job_(job),
      package_(package),
      options_(options),
      frames_(std::make_unique<FrameLink>(link, job, options.echo)) {}

// Defined here, where FrameLink is a complete type, since the header only forward-declares it and
// unique_ptr needs the full type to delete it.
UpdateSession::~UpdateSession() = default;

}  // namespace korvel
