// The TransferTool's transfer, reservation and log endpoints, the operations that hand a batch
// to the transfer manager or a scheduled move to the move reservation manager, and the hooks
// through which that manager reaches the network, the content database and the log.
//
// Decisions a reader would not guess:
// - The three lists (transfer status, reservations, log) mask a rated title by the service's
//   one rule (transfer_tool_is_masked) with the request's age limit.
// - A server that is not joined is woken once (the service's wake function) and looked up
//   again; a service without a wake function treats it as unavailable.
// - The writers are functions of their inputs, so each reply's bytes are fixed apart from the
//   service.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "control/json_frame.h"
#include "transfer/tool/move_reservation_manager.h"
#include "transfer/tool/transfer_tool.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// What a request needs of one joined server.
typedef struct transfer_tool_server {
    std::string friendly_name;
    std::string cds_control_url;
    std::string xsrs_control_url;  // empty: no xsrs service
    std::string local_address;     // this box's interface towards it
    std::string address;           // the server's own address
    std::string upload_profiles;   // CSV
    bool tts = false;
    bool dlmv = false;
    bool move_res = false;
    bool sptv_move_res = false;
    bool catv_move_res = false;
    bool bdz_sptv_move = false;
    uint32_t next_move_copy = 0;
    uint8_t mac[6] = {};
} transfer_tool_server;

// The functions bound where they live (Wake-on-LAN, and the record destinations, which default
// to the ContentDirectory's recorder-link entity); a NULL one leaves its binding as it is. Set
// before the service starts; until a wake function is bound nothing is woken.
void transfer_tool_set_service_functions(transfer_tool *tool,
                                         move_reservation_wake_server_function wake_server,
                                         move_reservation_magic_packet_function magic_packet,
                                         move_reservation_destinations_function destinations);

// Looks a joined server up: false when the visit failed or a copy failed; *found whether it
// is joined.
pu_bool transfer_tool_find_server(transfer_tool *tool, const char *udn, transfer_tool_server *out,
                                  bool *found);
// As find, waking the server once when it is not joined; false when it stays unavailable.
pu_bool transfer_tool_find_or_wake_server(transfer_tool *tool, const char *udn,
                                          transfer_tool_server *out);
// The UDNs of every joined server.
pu_bool transfer_tool_collect_udns(transfer_tool *tool, std::vector<std::string> *out);

// The service's side of the move reservation manager; set before it starts.
void transfer_tool_bind_reservation_hooks(transfer_tool *tool);

pu_bool transfer_tool_start_transfer(transfer_tool *tool, const char *dst_udn, const char *dst_id,
                                     const char *src_ids, const char *schedule_id, pu_bool shutdown,
                                     uint32_t res_criteria);
pu_bool transfer_tool_start_transfer_dn(transfer_tool *tool, const char *src_udn,
                                        const char *src_ids, const char *dst_id, pu_bool shutdown,
                                        uint32_t res_criteria);
// With *status the caller's failure status, replaced by a reservation result's status.
pu_bool transfer_tool_reserve_move(transfer_tool *tool, const char *udn, const char *dst_id,
                                   const char *src_ids, pu_bool shutdown, int64_t start,
                                   pu_bool download, uint32_t res_criteria, const char **status);

// "lowest" selects the lowest resource (case-sensitive); anything else the best.
uint32_t transfer_tool_res_criteria(const char *value);
// "shutdown": the unsigned number at the start of the value is not 0.
pu_bool transfer_tool_shutdown_flag(const char *value);
// A "start_time" in seconds; false when the whole value is not a date.
pu_bool transfer_tool_scan_start_time(const char *value, int64_t *start);

// The replies. Each appends to text; false when an append failed.
pu_bool transfer_tool_write_log_list(pu_uchar_array *text, const pu_array *records,
                                     uint32_t age_limit);
pu_bool transfer_tool_write_reservation_list(pu_uchar_array *text,
                                             const std::vector<move_reservation> &list,
                                             const std::vector<std::string> &joined,
                                             uint32_t age_limit);
// A task's destination name: false fails the reply; *joined false leaves the two members out.
typedef pu_bool (*transfer_tool_server_name_function)(void *context, const char *udn,
                                                      std::string *name, bool *joined);
pu_bool transfer_tool_write_transfer_status(pu_uchar_array *text, const pu_array *tasks,
                                            uint32_t age_limit,
                                            transfer_tool_server_name_function name_of,
                                            void *context);

// The endpoints.
pu_bool transfer_tool_api_transfer(json_request *job, const char **status);
pu_bool transfer_tool_api_dn_transfer(json_request *job, const char **status);
pu_bool transfer_tool_api_copy(json_request *job, const char **status);
pu_bool transfer_tool_api_move(json_request *job, const char **status);
pu_bool transfer_tool_api_transfer_status(json_request *job, const char **status);
pu_bool transfer_tool_api_cancel_transfer(json_request *job, const char **status);
pu_bool transfer_tool_api_reservation_list(json_request *job, const char **status);
pu_bool transfer_tool_api_remove_reservation(json_request *job, const char **status);
pu_bool transfer_tool_api_update_reservation(json_request *job, const char **status);
pu_bool transfer_tool_api_log_list(json_request *job, const char **status);
pu_bool transfer_tool_api_clear_log_list(json_request *job, const char **status);
