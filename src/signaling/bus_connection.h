// How a relay node's connection to the bus hands received messages to their callbacks.
#pragma once

#include <nats/nats.h>

namespace tessaran::signaling {

// Every subscription of the connection is served by the library's shared pool of delivery
// threads instead of a thread of its own: a node holds two subscriptions per code of its
// clients, and a thread each would cost a stack and a wake-up per client.
//
// Replies to requests (plain ones and the key-value store's) do not go through that pool: the
// client library receives them on a subscription with a thread of its own. A callback may
// therefore wait for a reply without holding up the reply it waits for. It still holds up the
// other subscriptions while it waits, so the callbacks of the room store only ever publish.
natsStatus UseSharedDelivery(natsOptions* opts);

}  // namespace tessaran::signaling
