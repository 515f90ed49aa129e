// Net-SNMP, opened when the first SNMP session is set up rather than at start
// (see lazy_library.hpp). Each function the SNMP client calls is a trampoline
// into the library; the pragma keeps them out of the dynamic symbol table, so
// they can never stand in for Net-SNMP's own.

#pragma GCC visibility push(hidden)
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on
#pragma GCC visibility pop

#include "lazy_library/lazy_library.hpp"

namespace {

ambrix_agent::lazy_library::Library& netsnmp_library() {
    static ambrix_agent::lazy_library::Library library("libnetsnmp.so.40", "libsnmp40");
    return library;
}

}  // namespace

#define SNMP_LAZY(ret, name, params, args) \
    AMBRIX_LAZY_FUNCTION(netsnmp_library, ret, name, params, args)

SNMP_LAZY(void, snmp_sess_init, (netsnmp_session * s), (s))
SNMP_LAZY(void*, snmp_sess_open, (netsnmp_session * s), (s))
SNMP_LAZY(int, snmp_sess_close, (void* s), (s))
SNMP_LAZY(netsnmp_transport*, snmp_sess_transport, (void* s), (s))
SNMP_LAZY(int, snmp_sess_async_send,
          (void* s, netsnmp_pdu* pdu, netsnmp_callback callback, void* magic),
          (s, pdu, callback, magic))
SNMP_LAZY(int, snmp_sess_select_info2,
          (void* s, int* numfds, netsnmp_large_fd_set* fds, struct timeval* timeout, int* block),
          (s, numfds, fds, timeout, block))
SNMP_LAZY(int, snmp_sess_read2, (void* s, netsnmp_large_fd_set* fds), (s, fds))
SNMP_LAZY(void, snmp_sess_timeout, (void* s), (s))
SNMP_LAZY(void, snmp_error, (netsnmp_session * s, int* lib_errno, int* snmp_errno, char** text),
          (s, lib_errno, snmp_errno, text))
SNMP_LAZY(netsnmp_pdu*, snmp_pdu_create, (int type), (type))
SNMP_LAZY(netsnmp_pdu*, snmp_clone_pdu, (netsnmp_pdu * pdu), (pdu))
SNMP_LAZY(void, snmp_free_pdu, (netsnmp_pdu * pdu), (pdu))
SNMP_LAZY(netsnmp_variable_list*, snmp_add_null_var,
          (netsnmp_pdu * pdu, const oid* name, size_t length), (pdu, name, length))
SNMP_LAZY(void, netsnmp_large_fd_set_init, (netsnmp_large_fd_set * fds, int size), (fds, size))
SNMP_LAZY(void, netsnmp_large_fd_set_cleanup, (netsnmp_large_fd_set * fds), (fds))
SNMP_LAZY(void, netsnmp_large_fd_setfd, (int fd, netsnmp_large_fd_set* fds), (fd, fds))
