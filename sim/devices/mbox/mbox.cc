// The mailbox model.

#include "mbox.h"

#include <cstdio>

namespace socsim::mbox {

Mailbox::Mailbox(Platform& p, const DeviceConfig& c) : Device(p, c) {
  define_registers({
      {kReplyAck, "REPLY_ACK", 0, 0, 0, 1, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t, uint32_t v, uint32_t) {
         if (v & 1) clear_bits(kStatus, 1);
       }},
      // Published (read in place, as on the bus, loading nothing else): the
      // status a client polls for its reply, the mask it reads to modify,
      // and the data words it reads the reply from.
      {kIntMask, "INT_MASK", 0, 0, 0, 1, nullptr, nullptr, kRegPolled},
      {kStatus, "STATUS", 0, 0xffffffff, 0, 1, nullptr, nullptr, kRegPolled},
      {kDoorbell, "DOORBELL", 0, 0, 0, 1, [](uint32_t, uint32_t) { return 0u; },
       [this](uint32_t, uint32_t v, uint32_t) {
         if (v & 1) ring();
       }},
      {kData, "DATA", 0, 0, 0, kDataWords, nullptr, nullptr, kRegPolled},
  });
  if (!c.param("irq").empty()) platform().declare_irq(cpu(), c.param("irq"));
}

// Copies the request and marks it outstanding before calling the peer, because the peer may call
// reply() before on_request() returns.
void Mailbox::ring() {
  if (busy_) {
    guest_error("doorbell while a request is outstanding", kDoorbell);
    return;
  }
  Words w;
  for (uint32_t i = 0; i < kDataWords; i++) w[i] = get(kData + 4 * i);
  // A ready bit left from the previous reply would let a polling client take old data as the new
  // answer.
  clear_bits(kStatus, 1);
  // Must precede the peer call, since reply() drops an answer that comes while this is false.
  busy_ = true;
  requests_++;
  auto* peer = dynamic_cast<MailboxPeer*>(platform().device(config().param("peer")));
  if (!peer) {
    // busy_ stays true here, so further doorbells are refused until on_reset() or a reply() clears
    // it.
    guest_error("doorbell without a peer", kDoorbell);
    return;  // nobody answers
  }
  peer->on_request(*this, w);
}

void Mailbox::reply(const uint32_t* words, size_t count) {
  if (!busy_) return;
  // Words past the sixteenth are dropped; with count 4, data[4] to data[15] keep their contents.
  for (size_t i = 0; i < count && i < kDataWords; i++) set(kData + 4 * (uint32_t)i, words[i]);
  busy_ = false;
  set_bits(kStatus, 1);
  update();
}

void Mailbox::update() {
  const std::string irq = config().param("irq");
  // The line follows a level: status bit 0 set with mask 0 raises it, while mask 0x0000ffff or an
  // acknowledged reply lowers it.
  if (!irq.empty()) platform().set_irq(cpu(), irq, (get(kStatus) & 1) && !(get(kIntMask) & 1));
}

// Forgets the outstanding request, so a peer's answer that arrives after the reset is ignored by
// reply().
void Mailbox::on_reset() {
  busy_ = false;
  requests_ = 0;
}

std::string Mailbox::state() const {
  char b[160];
  snprintf(b, sizeof b, "int_mask=0x%08x\nreply_ready=%u\nbusy=%u\nrequests=%llu\n",
           get(kIntMask), get(kStatus) & 1, busy_ ? 1 : 0, (unsigned long long)requests_);
  std::string s = b;
  for (uint32_t i = 0; i < kDataWords; i++) {
    snprintf(b, sizeof b, "data[%u]=0x%08x\n", i, get(kData + 4 * i));
    s += b;
  }
  return s;
}

SOCSIM_DEVICE_MODEL("mbox", Mailbox);

}  // namespace socsim::mbox
