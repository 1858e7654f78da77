/*
 * Builds a Channel for the given host and returns it as a ByteLink.
 */
#include "channel/make_channel.h"

#include "channel/channel.h"

namespace korvel {

std::unique_ptr<ByteLink> makeChannel(Host& host) { return std::make_unique<Channel>(host); }

}  // namespace korvel
