#pragma once

// The app's one record of the discrete-chip client: the transport and the two
// app client stubs that share it. Created at the app's first chip call, with
// one attempt to open the channel, and never freed.

#include "pellix/app/lockforge/lockforge.stub.h"
#include "pellix/app/ovb/ovb.stub.h"
#include "qiv/pellix_proxy.h"

struct qiv_clients {
  qiv_clients()
      : ovb(proxy, pellix::app::ovb::OvbAppStub::kAppId),
        lockforge(proxy, pellix::app::lockforge::LockforgeAppStub::kAppId) {}

  PellixProxy proxy;
  pellix::app::ovb::OvbAppStub ovb;
  pellix::app::lockforge::LockforgeAppStub lockforge;
};

// The record, created (and its channel opened once) on the first call; null
// only when it could not be allocated.
qiv_clients* qiv_get_clients();
