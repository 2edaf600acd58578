#include "media_probe.h"

#include <cmath>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace orvo::test {

namespace {

// The encoders' statistics are noise in test output.
[[maybe_unused]] const int kQuiet = (av_log_set_level(AV_LOG_ERROR), 0);

std::vector<std::string> readTopLevelBoxes(const std::string& path) {
    std::vector<std::string> boxes;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return boxes;
    std::fseek(f.get(), 0, SEEK_END);
    const long long fileSize = std::ftell(f.get());
    long long pos = 0;
    while (pos + 8 <= fileSize) {
        unsigned char h[16];
        std::fseek(f.get(), long(pos), SEEK_SET);
        if (std::fread(h, 1, 8, f.get()) != 8) break;
        unsigned long long size = (unsigned long long)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        boxes.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f.get()) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
        } else if (size == 0) {
            size = (unsigned long long)(fileSize - pos);
        }
        if (size < 8) break;
        pos += (long long)size;
    }
    return boxes;
}

}  // namespace

bool FileReport::moovBeforeMdat() const {
    int moov = -1, mdat = -1;
    for (size_t i = 0; i < topLevelBoxes.size(); ++i) {
        if (topLevelBoxes[i] == "moov" && moov < 0) moov = int(i);
        if (topLevelBoxes[i] == "mdat" && mdat < 0) mdat = int(i);
    }
    return moov >= 0 && mdat >= 0 && moov < mdat;
}

int64_t FileReport::longestGop() const {
    int64_t longest = 0, run = 0;
    for (const auto& t : video)
        for (bool key : t.keyFlags) {
            if (key) run = 0;
            longest = std::max(longest, ++run);
        }
    return longest;
}

FileReport probeFile(const std::string& path, bool decode) {
    FileReport r;
    r.topLevelBoxes = readTopLevelBoxes(path);
    AVFormatContext* fmt = nullptr;
    int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        r.error = "open failed";
        return r;
    }
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> fmtOwner(&fmt, &avformat_close_input);
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        r.error = "no stream info";
        return r;
    }
    r.opened = true;
    if (auto* e = av_dict_get(fmt->metadata, "major_brand", nullptr, 0)) r.majorBrand = e->value;

    struct Track {
        TrackReport* report;
        AVCodecContext* dec = nullptr;
        double sumSq[8] = {};
        AVRational tb;
        bool endSet = false;
    };
    std::vector<Track> tracks(fmt->nb_streams);
    r.video.reserve(fmt->nb_streams);
    r.audio.reserve(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        auto* par = st->codecpar;
        TrackReport t;
        t.codec = avcodec_get_name(par->codec_id);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            t.width = par->width;
            t.height = par->height;
            r.video.push_back(t);
            tracks[i].report = &r.video.back();
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            t.sampleRate = par->sample_rate;
            t.channels = par->ch_layout.nb_channels;
            r.audio.push_back(t);
            tracks[i].report = &r.audio.back();
        } else {
            tracks[i].report = nullptr;
            continue;
        }
        tracks[i].tb = st->time_base;
        if (st->duration != AV_NOPTS_VALUE) tracks[i].report->duration = st->duration * av_q2d(st->time_base);
        if (decode) {
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            tracks[i].dec = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(tracks[i].dec, par);
            tracks[i].dec->pkt_timebase = st->time_base;
            if (avcodec_open2(tracks[i].dec, codec, nullptr) < 0) {
                avcodec_free_context(&tracks[i].dec);
            }
        }
    }

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&](Track& tr) {
        while (avcodec_receive_frame(tr.dec, frame) >= 0) {
            TrackReport& t = *tr.report;
            if (t.firstFramePts < 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE)
                t.firstFramePts = frame->best_effort_timestamp * av_q2d(tr.tb);
            if (tr.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
                ++t.decodedFrames;
            } else {
                int ch = std::min(frame->ch_layout.nb_channels, 8);
                if (t.firstLoudSample < 0 && frame->format == AV_SAMPLE_FMT_FLTP) {
                    const float* s0 = reinterpret_cast<const float*>(frame->extended_data[0]);
                    for (int k = 0; k < frame->nb_samples; ++k)
                        if (std::fabs(s0[k]) > 0.1f) {
                            t.firstLoudSample = t.decodedSamples + k;
                            break;
                        }
                }
                if (frame->format == AV_SAMPLE_FMT_FLTP)
                    for (int c = 0; c < ch; ++c) {
                        const float* s = reinterpret_cast<const float*>(frame->extended_data[c]);
                        for (int k = 0; k < frame->nb_samples; ++k) tr.sumSq[c] += double(s[k]) * s[k];
                    }
            }
            if (tr.dec->codec_type == AVMEDIA_TYPE_AUDIO) t.decodedSamples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        Track& tr = tracks[pkt->stream_index];
        if (tr.report) {
            TrackReport& t = *tr.report;
            double pts = (pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts) * av_q2d(tr.tb);
            if (t.packets == 0) t.firstPacketPts = pts;
            ++t.packets;
            t.bytes += pkt->size;
            t.keyFlags.push_back(pkt->flags & AV_PKT_FLAG_KEY);
            double end = pts + pkt->duration * av_q2d(tr.tb);
            if (!tr.endSet || end > t.endTime) t.endTime = end;
            tr.endSet = true;
            if (tr.dec && avcodec_send_packet(tr.dec, pkt) >= 0) receive(tr);
        }
        av_packet_unref(pkt);
    }
    for (auto& tr : tracks) {
        if (!tr.dec) continue;
        avcodec_send_packet(tr.dec, nullptr);
        receive(tr);
        if (tr.dec->codec_type == AVMEDIA_TYPE_AUDIO && tr.report->decodedSamples > 0)
            for (int c = 0; c < tr.report->channels && c < 8; ++c)
                tr.report->channelRms.push_back(std::sqrt(tr.sumSq[c] / double(tr.report->decodedSamples)));
        avcodec_free_context(&tr.dec);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return r;
}

}  // namespace orvo::test
