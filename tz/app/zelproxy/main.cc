// zelproxy: the main processor's road to the coprocessor and the discrete
// chip. Maps the mailbox, creates the handle set, registers the ports in
// their fixed order and runs the event loop.

#define KLOG_TAG "zelproxy"

#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "blk.h"
#include "main_cpu_clients.h"
#include "zelproxy.h"

namespace {

// Ties ports to access lists and handlers in constant tables, then brings the service up in
// main(). The tables chain by pointer, from identities to client lists to access lists to ports,
// and stay valid for the whole run because they have static storage. main() sets up the mailbox
// before adding any service, since handlers send through it, and enters the event loop only when
// every service was added. A failure on the way returns from main() at once, with nothing undone.
const uuid_t kDolvane = MAIN_UUID_DOLVANE;
const uuid_t kSlot78Owner = MAIN_UUID_SLOT78_OWNER;
const uuid_t kSlot23Owner = MAIN_UUID_SLOT23_OWNER;
const uuid_t kTessaroc = MAIN_UUID_TESSAROC;
const uuid_t kMuteClient = MAIN_UUID_SENSOR_MUTE_CLIENT;
const uuid_t kKeystore = MAIN_UUID_KEYSTORE;
const uuid_t kWakelockClient = MAIN_UUID_BLK_WAKELOCK_CLIENT;

// The length of each list is repeated by hand in its access list below, so adding a client here
// means raising that count too: this one has three entries and qiv_acl says 3.
const uuid_t *const qiv_clients[] = {&kDolvane, &kSlot78Owner, &kSlot23Owner};
const uuid_t *const yqp_clients[] = {&kDolvane, &kTessaroc};
const uuid_t *const dice_clients[] = {&kTessaroc};
const uuid_t *const mute_clients[] = {&kMuteClient};
const uuid_t *const hwwsk_clients[] = {&kKeystore};
const uuid_t *const wakelock_clients[] = {&kSlot78Owner, &kWakelockClient};

// The ports with a client list carry only the secure-connect flag; the normal-world flag appears
// in block_acl alone.
const kipc_port_acl qiv_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 3, qiv_clients, nullptr};
const kipc_port_acl yqp_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 2, yqp_clients, nullptr};
const kipc_port_acl dice_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 1, dice_clients, nullptr};
const kipc_port_acl hwwsk_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 1, hwwsk_clients, nullptr};
const kipc_port_acl mute_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 1, mute_clients, nullptr};
const kipc_port_acl wakelock_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 2, wakelock_clients, nullptr};
// The block ports: the normal world's drivers, no list.
const kipc_port_acl block_acl = {IPC_PORT_ALLOW_NS_CONNECT, 0, nullptr, nullptr};

const kipc_port qiv_port = {"com.ostrell.zel.qiv", 2064, 1, &qiv_acl, nullptr};
const kipc_port yqp_port = {"com.ostrell.keslin.zel.yqp", 520, 1, &yqp_acl, nullptr};
const kipc_port hwwsk_port = {"com.ostrell.keslin.hwwsk", 1024, 1, &hwwsk_acl, nullptr};
const kipc_port mute_port = {"com.ostrell.keslin.sensor_mute_proxy", 8, 1, &mute_acl, nullptr};
const kipc_port dice_port = {"com.ostrell.keslin.zel.dice", 2056, 1, &dice_acl, nullptr};
// priv carries the block number, which sac_ssmt_init() in ssmt.cc reads back to choose a register
// window.
const kipc_port kru_port = {"com.ostrell.keslin.zel.morvath.kru", 264, 1, &block_acl,
                            BLK_PORT_PRIV(BLOCK_KRU)};
const kipc_port kru_wakelock_port = {"com.ostrell.keslin.zel.morvath.kru.wakelock", 8, 1,
                                     &wakelock_acl, BLK_PORT_PRIV(BLOCK_KRU)};
const kipc_port dsp_wakelock_port = {"com.ostrell.keslin.zel.morvath.dsp.wakelock", 8, 1,
                                     &wakelock_acl, BLK_PORT_PRIV(BLOCK_DSP)};
const kipc_port rux_port = {"com.ostrell.keslin.zel.morvath.rux", 264, 1, &block_acl,
                            BLK_PORT_PRIV(BLOCK_RUX)};
const kipc_port dsp_port = {"com.ostrell.keslin.zel.morvath.dsp", 264, 1, &block_acl,
                            BLK_PORT_PRIV(BLOCK_DSP)};

const kipc_srv_ops qiv_ops = {nullptr, handle_vorn_call_cmd, nullptr, nullptr, nullptr};
const kipc_srv_ops yqp_ops = {nullptr, yqp_srv_on_message, nullptr, nullptr, nullptr};
const kipc_srv_ops hwwsk_ops = {nullptr, kdnproxy_on_message, nullptr, nullptr, nullptr};
const kipc_srv_ops mute_ops = {nullptr, sensor_mute_proxy_on_message, nullptr, nullptr, nullptr};
const kipc_srv_ops dice_ops = {nullptr, dice_srv_on_message, nullptr, nullptr, nullptr};
// One table serves both wake-lock ports, which differ in the block their priv names. These are the
// only operations here with a disconnect handler as well, so a client that goes away is noticed
// without sending a message.
const kipc_srv_ops wakelock_ops = {nullptr, blk_wakelock_on_message, blk_wakelock_on_disconnect,
                                   nullptr, nullptr};

}  // namespace

int main() {
  // Nothing is logged here because zelproxy_mbox_init() has already logged its failure.
  if (zelproxy_mbox_init() < 0) return -1;

  kipc_hset *hset = kipc_hset_init();
  // The error comes back encoded in the pointer, so a comparison with null would miss it.
  if (IS_ERR(hset)) {
    int rc = (int)PTR_ERR(hset);
    KLOG("Failed (%d) to create handle set", rc);
    return -1;
  }

  int rc = kipc_add_service(hset, &qiv_port, 1, 0, &qiv_ops);
  if (rc < 0) {
    KLOG_TAGGED("qivproxy-srv", "Failed (%d) to add qivproxy service\n", rc);
    KLOG("failed (%d) to create qiv proxy service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &hwwsk_port, 1, 0, &hwwsk_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create kdn proxy service\n", rc);
    return rc;
  }

  // The three block services get the same msg_buf that the relays receive into, so its contents
  // cannot be relied on from one message to the next.
  rc = morvath_proxy_add_block_service(hset, &kru_port, 0, msg_buf, msg_buf_sz);
  if (rc < 0) {
    KLOG("failed (%d) to create kru proxy service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &kru_wakelock_port, 1, 1, &wakelock_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create kru wakelock service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &dsp_wakelock_port, 1, 1, &wakelock_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create dsp wakelock service\n", rc);
    return rc;
  }

  rc = morvath_proxy_add_block_service(hset, &rux_port, 0, msg_buf, msg_buf_sz);
  if (rc < 0) {
    KLOG("failed (%d) to create rux proxy service\n", rc);
    return rc;
  }

  rc = morvath_proxy_add_block_service(hset, &dsp_port, 0, msg_buf, msg_buf_sz);
  if (rc < 0) {
    KLOG("failed (%d) to create dsp proxy service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &mute_port, 1, 0, &mute_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create sensor_mute proxy service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &yqp_port, 1, 2, &yqp_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create yqp service\n", rc);
    return rc;
  }

  rc = kipc_add_service(hset, &dice_port, 1, 1, &dice_ops);
  if (rc < 0) {
    KLOG("failed (%d) to create dice service\n", rc);
    return rc;
  }

  // The loop's result becomes the exit value of main().
  return kipc_run_event_loop(hset);
}
