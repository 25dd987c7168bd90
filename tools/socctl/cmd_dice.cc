// socctl dice and memdump: the coprocessor's DICE port and memory-dump wrap,
// as their mailbox clients.
//
//   socctl dice import FILE   first-stage DICE data (the import page's bytes)
//   socctl dice absorb HEX    one 48-byte measurement
//   socctl dice get           the layer's artifacts, decoded
//   socctl memdump wrap FILE  the 48-byte key in FILE, wrapped; the 512-byte
//                             ciphertext is printed in hex
//
// The CDIs show only as fingerprints; the layer's private key not at all.

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "dice_srv.h"
#include "fingerprint.h"
#include "memdump_srv.h"
#include "morvath_mbox.h"
#include "socctl.h"

namespace {

// Size of the page shared with a port, and the limit for a file imported into it.
constexpr uint32_t kPage = 4096;
const char kDicePort[] = "com.ostrell.zel.dice";
const char kMemdumpPort[] = "com.ostrell.zel.memdump";

using socsim::kdn::fingerprint;

// One zero-filled page that carries a command's input and, for some commands, its reply. It is
// wiped before unmapping because it can hold keys and CDIs. Keep it as a local with one owner: a
// copy would unmap the same page a second time.
struct PageBuf {
  uint8_t* p = (uint8_t*)mmap(nullptr, kPage, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~PageBuf() {
    memset(p, 0, kPage);
    munmap(p, kPage);
  }
};

// Copies a file to the start of the page and reports its length. The size is checked before the
// copy, so the page cannot be overrun, and bytes after the file's end keep their earlier value,
// zero in a new PageBuf. On failure it prints the reason and returns false with the page
// untouched.
bool read_into(const std::string& path, uint8_t* page, size_t max, size_t* len) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "socctl: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() > max) {
    fprintf(stderr, "socctl: %s is longer than %zu bytes\n", path.c_str(), max);
    return false;
  }
  memcpy(page, b.data(), b.size());
  *len = b.size();
  return true;
}

// Sends one command; prints the status and returns 0 when it succeeded.
int call(const socctl::Context& ctx, const char* port, std::vector<uint32_t> words,
         uint8_t* page, mbox_rsp* rsp) {
  // A nonzero result here means that the call itself failed and is passed on as it is, with no
  // status line. When the call went through, any nonzero mailbox status becomes 1.
  int rc = morvath_mbox_call(ctx, port, words, page, rsp);
  if (rc) return rc;
  printf("status %u\n", rsp->status);
  return rsp->status ? 1 : 0;
}

// Built by shifts, so neither the alignment of p nor the host's byte order matters: 01 02 00 00
// gives 0x201. The casts keep a top byte of 0x80 or more from shifting into a sign bit.
uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The precision of 40 bounds each name, so a field that fills its 40 characters needs no
// terminator; a shorter one ends at its zero byte.
void print_cert(int n, const uint8_t* c) {
  printf("cert %d: issuer %.40s subject %.40s mode %u\n", n, (const char*)c + ZEL_DICE_CERT_ISSUER,
         (const char*)c + ZEL_DICE_CERT_SUBJECT, c[ZEL_DICE_CERT_MODE]);
}

// Uses one page in both directions: the request word goes in at offset 0, and after a successful
// call the same page is read as the reply. PageBuf wipes it on every return.
int dice_get(const socctl::Context& ctx) {
  PageBuf page;
  uint32_t req = 1;
  memcpy(page.p, &req, 4);
  mbox_rsp rsp = {};
  // The final 4 is the length of the request word just written, and kPage the size of the page.
  int rc = call(ctx, kDicePort, {ZEL_MB_CMD_GET_DICE_ARTIFACTS, 0, 0, kPage, 4}, page.p, &rsp);
  if (rc) return rc;
  const uint8_t* r = page.p;
  // These three words belong to the reply in the page. Its status is separate from the mailbox
  // status, which call() has already printed.
  printf("reply: word 0x%08x status %d size %u\n", le32(r), (int32_t)le32(r + 4), le32(r + 8));
  printf("root key: %s\n", fingerprint(r + ZEL_DICE_RSP_ROOT_KEY, 96).c_str());
  print_cert(1, r + ZEL_DICE_RSP_CERT1);
  print_cert(2, r + ZEL_DICE_RSP_CERT2);
  print_cert(3, r + ZEL_DICE_RSP_CERT3);
  // The configuration shown is the one inside the third certificate; those of the first two are
  // not printed.
  const uint8_t* cfg = r + ZEL_DICE_RSP_CERT3 + ZEL_DICE_CERT_CONFIG;
  const uint8_t* sec = cfg + ZEL_DICE_CONFIG_SECURITY;
  // The product bytes are printed in stored order, while the two SJTAG words are read as
  // little-endian numbers.
  printf("configuration: product %02x%02x%02x%02x zel1 %u zelf %u sjtag state 0x%08x alive 0x%08x\n",
         cfg[ZEL_DICE_CONFIG_PRODUCT], cfg[ZEL_DICE_CONFIG_PRODUCT + 1],
         cfg[ZEL_DICE_CONFIG_PRODUCT + 2], cfg[ZEL_DICE_CONFIG_PRODUCT + 3], sec[0], sec[1],
         le32(cfg + ZEL_DICE_CONFIG_SJTAG), le32(cfg + ZEL_DICE_CONFIG_SJTAG + 4));
  printf("CDI_Attest: %s\n", fingerprint(r + ZEL_DICE_RSP_CDI_ATTEST, 32).c_str());
  printf("CDI_Seal: %s\n", fingerprint(r + ZEL_DICE_RSP_CDI_SEAL, 32).c_str());
  printf("private key: (not shown)\n");
  return 0;
}

// Registers three subcommands under one callback. The lambda copies the CLI::App pointers, and
// testing one, as in *imp, tells whether that subcommand was on the command line.
socctl::Command setup_dice(CLI::App& root) {
  auto file = std::make_shared<std::string>();
  auto hex = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand("dice", "the coprocessor's DICE port");
  // Exactly one subcommand must be given, which is why the callback can treat "neither import nor
  // absorb" as get.
  sub->require_subcommand(1);
  CLI::App* imp = sub->add_subcommand("import", "import first-stage DICE data from FILE");
  imp->add_option("file", *file)->required();
  CLI::App* abs = sub->add_subcommand("absorb", "fold one 48-byte measurement (hex) in");
  abs->add_option("hex", *hex)->required();
  CLI::App* get = sub->add_subcommand("get", "derive the layer and print its artifacts");
  return {sub, [=](socctl::Context& ctx) {
            mbox_rsp rsp = {};
            if (*imp) {
              PageBuf page;
              size_t len;
              // Exit code 2 marks bad input found before anything is sent; a status refused by the
              // port gives 1.
              if (!read_into(*file, page.p, kPage, &len)) return 2;
              return call(ctx, kDicePort, {ZEL_MB_CMD_IMPORT_DICE_DATA}, page.p, &rsp);
            }
            if (*abs) {
              std::vector<uint8_t> b;
              // The length is tested after parsing, so it counts bytes, not hex digits: 96 digits
              // are needed.
              if (!socctl::parse_hex(*hex, &b) || b.size() != 48) {
                fprintf(stderr, "socctl: a measurement is 48 bytes in hex\n");
                return 2;
              }
              // A measurement travels in the mailbox words, so no page is passed. The command word
              // is followed by 48 / 4 = 12 words, and bytes 00 01 02 03 become 0x03020100.
              std::vector<uint32_t> w = {ZEL_MB_CMD_DICE_ABSORB_HASH};
              for (size_t i = 0; i < 48; i += 4) w.push_back(le32(b.data() + i));
              return call(ctx, kDicePort, w, nullptr, &rsp);
            }
            (void)get;
            return dice_get(ctx);
          }};
}

socctl::Command setup_memdump(CLI::App& root) {
  auto file = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand("memdump", "the coprocessor's memory-dump key wrap");
  sub->require_subcommand(1);
  CLI::App* wrap = sub->add_subcommand("wrap", "wrap the 48-byte key in FILE");
  wrap->add_option("file", *file)->required();
  return {sub, [=](socctl::Context& ctx) {
            PageBuf page;
            size_t len;
            // The key size is passed as the maximum, so a longer file is refused here and a
            // shorter one by the next check. Together they demand the exact length.
            if (!read_into(*file, page.p, MEMDUMP_KEY_SIZE, &len)) return 2;
            if (len != MEMDUMP_KEY_SIZE) {
              fprintf(stderr, "socctl: the key is %u bytes\n", MEMDUMP_KEY_SIZE);
              return 2;
            }
            mbox_rsp rsp = {};
            // The page holds the key on the way in and the ciphertext after success, so it must
            // not be printed when the call fails.
            int rc = call(ctx, kMemdumpPort, {ZEL_MB_CMD_MEMDUMP_WRAP_KEY}, page.p, &rsp);
            if (rc) return rc;
            for (uint32_t i = 0; i < MEMDUMP_MODULUS_SIZE; i++) printf("%02x", page.p[i]);
            printf("\n");
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_dice);
SOCCTL_COMMAND(setup_memdump);
