// Set-up of the picture's SAO, ALF and CC-ALF records and of the inverse
// luma mapping, and the picture's ALF through the vendor library.
//
// The set-up runs on the decoder's thread when a picture starts; the vendor
// library's ALF runs in the picture's final step (its last pool task, or the
// decoder's thread without pool threads).

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

// The picture geometry, planes and slice/tile maps that the SAO and ALF
// frame records both carry.
template <typename Frame>
void setFilterFrame(const PictureView& v, const VVCD_ParseState& ps, Frame* frame) {
  Frame& f = *frame;
  setFrameGrid(ps, frame);
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = v.pic.plane[c];
    f.stride[c] = v.pic.stride[c];
  }
  f.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  f.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  f.sliceIdx = ps.ctuRecords[0].sliceIdxMap;
  f.tileIdx = ps.ctuRecords[0].tileIdxMap;
}

}  // namespace

// SAO records of every CTU and the picture's SAO frame; false when no slice
// has SAO on.
bool setUpSao(Impl& m, const PictureView& v, const VvcPicture& picture, VVCD_LPF_SaoFrame& f) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  bool any = false;
  for (int a = 0; a < n; ++a) {
    const VVCD_CtuRecord& ctu = ps.ctuRecords[a];
    const vvc::VvcSlice& slice = picture.slices[m.sliceOfCtu[a]]->header;
    VVCD_LPF_SaoCtu& s = m.saoCtus[a];
    s.params = reinterpret_cast<const VVCD_LPF_SaoParams*>(ctu.saoParam);
    s.lumaOn = slice.saoLumaUsed;
    s.chromaOn = slice.saoChromaUsed;
    any = any || s.lumaOn || s.chromaOn;
  }
  if (!any) return false;
  f = VVCD_LPF_SaoFrame{};
  setFilterFrame(v, ps, &f);
  f.bitDepth = v.sps->bitDepth;
  f.ctus = m.saoCtus.data();
  VVCD_LPF_SaoCarveBuffers(&f, m.modules->lpf->saoBuffers);
  return true;
}

// The picture's ALF through the vendor library, when the binding is on and
// the hardware takes the picture; false leaves it to the CPU filter (also
// after a failed submission, which turned the binding off). The library
// filters in place with the CPU filter's displacement.
bool hardwareAlf(Impl& m, const PictureView& v, const VvcPicture& picture, HwAlfBinding* hw,
                 int* status) {
  *status = 0;
  if (!hwAlfOn(hw) ||
      picture.slices.size() != 1 ||
      !hwAlfEligible(v.ps->pictureWidth, v.ps->pictureHeight, v.sps->ctbLog2SizeY,
                     v.sps->bitDepth, v.pps->pps_no_pic_partition_flag,
                     v.sps->sps_virtual_boundaries_enabled_flag, v.sps->sps_alf_enabled_flag))
    return false;
  if (!m.hwRequest) m.hwRequest = std::make_unique<HwAlfRequest>();
  if (!m.hwTable) m.hwTable = std::make_unique<HwAlfTable>();
  HwAlfPicture hp{};
  for (int c = 0; c < 3; ++c) {
    hp.plane[c] = v.pic.plane[c];
    hp.stride[c] = v.pic.stride[c];
  }
  hp.width = v.ps->pictureWidth;
  hp.height = v.ps->pictureHeight;
  hp.ctuSize = v.ps->ctuSize;
  hp.bitDepth = v.sps->bitDepth;
  hp.poc = picture.poc;
  hp.ctuParams = m.alfParams.data();
  hp.slice = &m.sliceAlf[0];
  hp.tables = m.alf->tables;
  clearHwAlfRequest(m.hwRequest.get());
  fillHwAlfRequest(hp, 0, 0, v.ps->widthInCtus * v.ps->heightInCtus, m.hwRequest.get(),
                   m.hwTable.get());
  if (hwAlfSubmit(hw, m.hwRequest.get(), m.hwTable.get()) != 0) return false;
  // The picture is output or referenced as soon as it is reconstructed: its
  // result is waited for here. A failed wait turns hardware ALF off for the
  // pictures after it; this one goes on as the library left it.
  hwAlfSync(hw, picture.poc, kHwAlfSyncFinish);
  return true;
}

// ALF and CC-ALF records of the picture (per slice, per CTU) and its ALF
// frame; *any is false when no slice has any of the filters on.
int setUpAlf(Impl& m, const PictureView& v, VvcPicture& picture, VVCD_ALF_Frame& f, bool* any) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  *any = false;
  for (const auto& sl : picture.slices)
    *any = *any || sl->header.alfEnabled || sl->header.alfCbEnabled || sl->header.alfCrEnabled ||
           sl->header.ccAlfCbEnabled || sl->header.ccAlfCrEnabled;
  if (!*any) return 0;
  // A slice filtering in a sequence without ALF: no context was set up.
  if (m.alf == nullptr) return logFailure("setUpAlf", __LINE__, -3);
  m.sliceAlf.assign(picture.slices.size(), VVCD_ALF_SliceAlf{});
  for (size_t i = 0; i < picture.slices.size(); ++i) {
    const VvcPictureSlice& ps0 = *picture.slices[i];
    const vvc::VvcSlice& h = ps0.header;
    VVCD_ALF_SliceAlf& a = m.sliceAlf[i];
    a.lumaEnabled = h.alfEnabled;
    a.cbEnabled = h.alfEnabled && h.alfCbEnabled;
    a.crEnabled = h.alfEnabled && h.alfCrEnabled;
    a.ccCbEnabled = h.alfEnabled && h.ccAlfCbEnabled;
    a.ccCrEnabled = h.alfEnabled && h.ccAlfCrEnabled;
    a.numLumaAps = h.alfEnabled ? h.numAlfApsIdsLuma : 0;
    for (int k = 0; k < 8; ++k) a.lumaApsId[k] = h.alfApsIdLumaBytes[k];
    a.chromaApsId = h.alfApsIdChroma;
    a.ccCbApsId = h.ccAlfCbApsId;
    a.ccCrApsId = h.ccAlfCrApsId;
    if (h.alfEnabled) {
      const int s = VVCD_ALF_ReconAPSs(m.alf, &a, ps0.alfApsById);
      if (s != 0) return s;
    }
  }
  // Each CTU's own parameters are taken by its region job once it is parsed
  // (takeCtuAlfParams).
  for (int addr = 0; addr < n; ++addr) m.sliceAlfOfCtu[addr] = &m.sliceAlf[m.sliceOfCtu[addr]];
  f = VVCD_ALF_Frame{};
  setFilterFrame(v, ps, &f);
  f.ctuParams = m.alfParams.data();
  f.slice = m.sliceAlfOfCtu.data();
  return 0;
}

// The inverse luma mapping table and the per-CTU records of the picture.
void setUpInverseMap(Impl& m, const PictureView& v, VvcPicture& picture) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  const int bd = v.sps->bitDepth;
  const int entries = 1 << bd;
  for (int i = 0; i < entries; ++i) {
    if (bd == 8)
      m.lmcsInv->invLut8[i] = v.lmcs->inverse[i];
    else
      m.lmcsInv->invLut16[i] = reinterpret_cast<const uint16_t*>(v.lmcs->inverse)[i];
  }
  m.picLuma.luma = v.pic.plane[0];
  m.picLuma.stride = v.pic.stride[0];
  m.sliceLmcs.assign(picture.slices.size(), VVCD_LPF_SliceLmcs{});
  for (size_t i = 0; i < picture.slices.size(); ++i)
    m.sliceLmcs[i].lmcsEnabled = picture.slices[i]->header.lmcsUsed;
  const int units = ps.ctuSize / 4;
  for (int addr = 0; addr < n; ++addr) {
    VVCD_LPF_CtuRecord& r = m.lmcsCtus[addr];
    r.x4 = static_cast<uint32_t>(addr % ps.widthInCtus * units);
    r.y4 = static_cast<uint32_t>(addr / ps.widthInCtus * units);
    r.pic = &m.picLuma;
    r.slice = &m.sliceLmcs[m.sliceOfCtu[addr]];
  }
}

}  // namespace picrecon

}  // namespace vvc
