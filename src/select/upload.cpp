#include "select/upload.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>

#include "link/link.h"
#include "link/skyvane.pb.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

// Bytes one FlightData of `size` bytes adds to a FlightPacket: tag, length, body.
size_t embeddedSize(size_t size) {
    size_t varint = 1;
    for (size_t v = size; v >= 0x80; v >>= 7) ++varint;
    return 1 + varint + size;
}

}  // namespace

void upload_itemToFlightData(const FlightItem& it, FlightData& fd) {
    fd.set_addr(it.addr);
    if (it.has_callsign) fd.set_callsign(std::string(it.callsign, strnlen(it.callsign, sizeof it.callsign)));
    if (it.has_altitude) fd.set_altitude(it.altitude);
    if (it.has_altitude_geo) fd.set_altitude_geo(it.altitude_geo);
    if (it.has_position) {
        fd.set_latitude(it.latitude);
        fd.set_longitude(it.longitude);
    }
    if (it.has_heading) fd.set_heading(it.heading);
    if (it.has_gnd_speed) fd.set_gnd_speed(it.gnd_speed);
    if (it.has_ias) fd.set_ias(it.ias);
    if (it.has_vert_rate) fd.set_vert_rate(it.vert_rate);
    if (it.has_squawk) fd.set_squawk(it.squawk);
    if (it.has_airborne) fd.set_airborne(it.airborne);
    if (it.has_is_mlat && it.is_mlat) fd.set_is_mlat(true);
    if (it.has_is_978 && it.is_978) fd.set_is_978(true);
    if (it.has_nav_altitude_fms) fd.set_nav_altitude_fms(it.nav_altitude_fms);
    if (it.has_nav_altitude_mcp) fd.set_nav_altitude_mcp(it.nav_altitude_mcp);
    if (it.has_nav_qnh) fd.set_nav_qnh(it.nav_qnh);
    // The selected heading and the target altitude source stay off the wire, as the
    // aggregator has always received them.
    if (it.nav_modes_autopilot) fd.set_nav_modes_autopilot(true);
    if (it.nav_modes_vnav) fd.set_nav_modes_vnav(true);
    if (it.nav_modes_alt_hold) fd.set_nav_modes_alt_hold(true);
    if (it.nav_modes_approach) fd.set_nav_modes_approach(true);
    if (it.nav_modes_lnav) fd.set_nav_modes_lnav(true);
    if (it.nav_modes_tcas) fd.set_nav_modes_tcas(true);
    if (it.has_wind_dir) fd.set_wind_dir(it.wind_dir);
    if (it.has_wind_speed) fd.set_wind_speed(it.wind_speed);
    if (it.has_temperature) fd.set_temperature(it.temperature);
    if (it.has_pos_nic) fd.set_pos_nic(it.pos_nic);
    if (it.has_nic_baro) fd.set_nic_baro(it.nic_baro);
    if (it.has_nac_p) fd.set_nac_p(it.nac_p);
    if (it.has_nac_v) fd.set_nac_v(it.nac_v);
    if (it.has_sil) fd.set_sil(it.sil);
    if (it.has_sil_type && SilType_IsValid(it.sil_type)) fd.set_sil_type(static_cast<SilType>(it.sil_type));
    if (it.has_gnd_speed_full) fd.set_gnd_speed_full(it.gnd_speed_full);
    if (it.has_vert_rate_full) fd.set_vert_rate_full(it.vert_rate_full);
    if (it.has_ias_full) fd.set_ias_full(it.ias_full);
    if (it.has_heading_full) fd.set_heading_full(it.heading_full);
    if (it.has_tas) fd.set_tas(it.tas);
    if (it.has_track) fd.set_track(it.track);
    if (it.has_true_heading) fd.set_true_heading(it.true_heading);
    if (it.has_adsb_version) fd.set_adsb_version(it.adsb_version);
    if (it.has_adsr_version) fd.set_adsr_version(it.adsr_version);
    if (it.has_tisb_version) fd.set_tisb_version(it.tisb_version);
    if (it.has_mrar_wind_speed) fd.set_mrar_wind_speed(it.mrar_wind_speed);
    if (it.has_mrar_wind_dir) fd.set_mrar_wind_dir(it.mrar_wind_dir);
    if (it.has_mrar_pressure) fd.set_mrar_pressure(it.mrar_pressure);
    if (it.has_mrar_temperature) fd.set_mrar_temperature(it.mrar_temperature);
    if (it.has_mrar_humidity) fd.set_mrar_humidity(it.mrar_humidity);
    if (it.has_mrar_turbulence && TurbulenceType_IsValid(it.mrar_turbulence))
        fd.set_mrar_turbulence(static_cast<TurbulenceType>(it.mrar_turbulence));
    if (it.has_roll) fd.set_roll(it.roll);
}

std::vector<PackedBatch> upload_packItems(std::forward_list<FlightItem> items, size_t budget) {
    std::vector<PackedBatch> out;
    FlightPacket packet;
    size_t packetSize = 0;
    auto flush = [&]() {
        if (packet.fdata_size() == 0) return;
        PackedBatch b;
        b.count = static_cast<size_t>(packet.fdata_size());
        b.bytes.resize(packet.ByteSizeLong());
        packet.SerializeToArray(b.bytes.data(), static_cast<int>(b.bytes.size()));
        out.push_back(std::move(b));
        packet.Clear();
        packetSize = 0;
    };
    while (!items.empty()) {
        FlightData fd;
        upload_itemToFlightData(items.front(), fd);
        items.pop_front();  // the item is freed as soon as it is encoded
        const size_t add = embeddedSize(fd.ByteSizeLong());
        if (packetSize > 0 && packetSize + add > budget) flush();
        *packet.add_fdata() = std::move(fd);
        packetSize += add;
    }
    flush();
    return out;
}

uint64_t upload_counterRaise(size_t n) {
    // net_send_packet counts the frame itself; adding n - 1 makes a packet count as the
    // number of aircraft it carries, for one aircraft as for many.
    return n > 0 ? n - 1 : 0;
}

UploadSink upload_defaultSink() {
    UploadSink s;
    s.connected = [] { return link_connected(); };
    s.send = [](std::unique_ptr<OutPacket> p) { return net_send_packet(std::move(p)); };
    s.countSent = [](uint64_t n) {
        if (n > 0) link_addPacketsSent(n);
    };
    return s;
}

UploadResult velmor_uploadPass(const UploadSink& sink) {
    UploadResult r;
    std::forward_list<FlightItem> items = flightQueue_take(upload_queue());
    if (items.empty()) return r;
    r.items = static_cast<size_t>(std::distance(items.begin(), items.end()));
    if (sink.connected() != 1) {
        // Nothing is kept for later: after a reconnection only fresh data matters.
        r.dropped = r.items;
        return r;
    }
    std::vector<PackedBatch> batches = upload_packItems(std::move(items));
    for (size_t i = 0; i < batches.size(); ++i) {
        PackedBatch& b = batches[i];
        auto packet = std::make_unique<OutPacket>();
        packet->payload = std::move(b.bytes);
        packet->type = PKT_FLIGHT_PACKET;
        if (sink.send(std::move(packet)) == 1) {
            ++r.packets;
            sink.countSent(upload_counterRaise(b.count));
        } else {
            // The failed send closed the link: the rest of this cycle cannot go either.
            for (size_t j = i; j < batches.size(); ++j) r.dropped += batches[j].count;
            break;
        }
    }
    return r;
}

namespace {
std::atomic<int64_t> g_lastUploadMs{0};
std::atomic<uint64_t> g_droppedTotal{0};
}

bool upload_noteDropped(UploadDropReport& rep, size_t dropped, int64_t monoMs) {
    g_droppedTotal.fetch_add(dropped);
    if (dropped > 0) {
        if (rep.sinceMs < 0) rep.sinceMs = monoMs;
        rep.pending += dropped;
    }
    if (rep.sinceMs < 0 || monoMs - rep.sinceMs < 60000) return false;
    log_info("Feed link down: %llu aircraft updates dropped in the last %lld s; nothing is kept for later.\n",
             (unsigned long long)rep.pending, (long long)((monoMs - rep.sinceMs) / 1000));
    rep = UploadDropReport{};
    return true;
}

uint64_t upload_droppedTotal() { return g_droppedTotal.load(); }

int64_t upload_lastSentWallMs() { return g_lastUploadMs.load(); }

void velmor_threadSendData() {
    const UploadSink sink = upload_defaultSink();
    UploadDropReport drops;
    while (!stop_requested()) {
        UploadResult r = velmor_uploadPass(sink);
        upload_noteDropped(drops, r.dropped,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
        if (r.packets > 0) {
            using namespace std::chrono;
            g_lastUploadMs.store(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        }
        stop_sleep(std::chrono::seconds(1));
    }
    log_debug("velmor_threadSendData", 1, "Exited sendData Successfull!\n");
}
