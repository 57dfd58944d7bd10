// The CTU-region jobs of a picture: each job walks its region's CTUs through
// the stages (motion, deblocking parameters, motion compensation,
// reconstruction, inverse mapping, deblocking, SAO, ALF) as far as its
// neighbours allow (the rules are in ctu_jobs.h), and the picture's final
// step gathers the outcome and marks the picture done.
//
// scheduleCtuJobs runs on the decoder's thread: it queues the jobs and the final
// task on the worker pool, or without pool threads runs them itself. The jobs
// run on the pool's threads, each with its thread's lane; the shared state
// they touch is the progress grid (atomics), the picture's abort flag and
// status, and each CTU row's history lists and IBC buffer, which only the
// region on the row's left hands on.

#include <algorithm>
#include <mutex>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

// The ALF parameters CTU a was parsed with (none where its slice has no ALF),
// for the filter in the jobs, the vendor library or the CPU fallback. Taken
// in the CTU's first stage: every neighbour whose filter could read them
// waits for this region to pass that stage.
void takeCtuAlfParams(PictureRun& run, int a) {
  Impl& m = *run.m;
  const VVCD_CtuRecord& ctu = run.v.ps->ctuRecords[a];
  m.alfParams[a] = m.sliceAlfOfCtu[a]->lumaEnabled ? *ctu.alfParam : VVCD_AlfCtuParam{};
}

// The work of one stage on CTU a (raster address) of a region.
int runCtuStage(PictureRun& run, ReconLane& lane, int32_t stage, int a) {
  Impl& m = *run.m;
  const PictureView& v = run.v;
  const VVCD_ParseState& ps = *v.ps;
  switch (stage) {
    case kStageMotion: {
      if (run.alfAny) takeCtuAlfParams(run, a);
      if (!run.anyInter) return 0;
      VvcPicture& picture = *run.picture;
      if (picture.ctuParsePending &&
          (picture.ctuParsePending[a].load(std::memory_order_acquire) & 1))
        return logFailure("ctuJob", __LINE__, -1);
      return deriveCtuMotion(lane, v, ps.ctuRecords[a]);
    }
    case kStageDeblockParams:
      return deblockParamsCtu(m, v, a);
    case kStageMotionComp:
      if (!run.anyInter) return 0;
      return predictCtu(lane, v, ps.ctuRecords[a], lane.outcome);
    case kStageRecon: {
      VvcPicture& picture = *run.picture;
      if (picture.ctuParsePending &&
          (picture.ctuParsePending[a].load(std::memory_order_acquire) & 1))
        return logFailure("ctuJob", __LINE__, -1);
      const int s = reconstructCtu(lane, v, ps.ctuRecords[a], lane.outcome);
      if (s != 0) return s;
      // A picture with a CU no stage can predict is not a good picture
      // whatever the rest gives: its remaining work is skipped.
      if (lane.outcome.unpredictedCus != 0) run.fail(0);
      // Motion strengths and subblock edges need the CTU's motion and that
      // of the CTUs left and above (reconstructed before it).
      return deblockEdgesCtu(m, run, a);
    }
    case kStageInvMap:
      if (!v.lmcsOn) return 0;
      return m.lpf->lumaInvMap(&m.seq, m.lmcsInv.get(), &m.lmcsCtus[a], a % ps.widthInCtus,
                              a / ps.widthInCtus);
    case kStageDeblockVert:
      return VVCD_LPF_DeblockCtuVert(m.lpf, &run.deblock, a);
    case kStageDeblockHorz:
      return VVCD_LPF_DeblockCtuHorz(m.lpf, &run.deblock, a);
    case kStageSao:
      return run.saoOn ? VVCD_LPF_SaoProcessCtu(m.lpf, &run.sao, a) : 0;
    case kStageAlf:
      return VVCD_ALF_ProcessCtu(m.alf, &run.alf, &lane.alfWork, a);
    default:
      return 0;
  }
}

// Before a region's motion compensation reads the picture's references, the
// hardware results of those references are waited for (references the
// library filtered may still be in its hands). A failure turns hardware ALF
// off for the decoder; prediction goes on.
void syncReferencesForInter(PictureRun& run) {
  const VvcPicture& picture = *run.picture;
  if (!run.hwEligible || !hwAlfOn(run.hw) || picture.poc <= 0) return;
  const VvcPictureSlice& first = *picture.slices.front();
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 16; ++i) {
      const VvcPicture* ref = first.refPicList[l][i];
      if (ref != nullptr) hwAlfSync(run.hw, ref->poc, kHwAlfSyncInter);
    }
}

// Pool task of one region: runs as many stages as its neighbours allow; 1
// when the region is finished (or the picture abandoned), 0 to be re-run.
int ctuJob(int threadIndex, void* param) {
  CtuJobParam& job = *static_cast<CtuJobParam*>(param);
  PictureRun& run = *job.run;
  Impl& m = *run.m;
  std::atomic<int32_t>& progress =
      run.jobs.progress()[static_cast<size_t>(job.row) * job.groups + job.group];
  if (threadIndex < 0 || threadIndex >= static_cast<int>(m.lanes.size())) {
    run.fail(logFailure("ctuJob", __LINE__, -1));
    progress.store(kStageDone, std::memory_order_release);
    return 1;
  }
  ReconLane& lane = *m.lanes[threadIndex];
  // The region's CTUs are parsed, or were released by a parse that failed
  // (which marks the picture failed first): then the picture is abandoned.
  if (!run.picture->decodeOk.load(std::memory_order_acquire)) run.fail(0);
  const int w = run.v.ps->widthInCtus;
  const int c0 = job.group * job.groupWidth, c1 = std::min(c0 + job.groupWidth, w);
  int32_t value = progress.load(std::memory_order_acquire);
  while (value < kStageDone) {
    if (value == kStageAlf && !run.alfInJobs) break;  // no ALF on the CPU for this picture
    if (!ctuStageReady(run.jobs.progress(), run.jobs.rows(), run.jobs.groups(), job.row,
                       job.group, value, run.v.ps->ctuSize))
      return 0;
    // After the readiness check: a neighbour that went to 10 because the
    // picture was abandoned is never mistaken for a finished one.
    if (run.abort.load(std::memory_order_acquire)) break;
    // The CTU row's history lists and intra-block-copy buffer continue from
    // the region on the left.
    if (value == kStageMotion) lane.lut = m.rowLut[job.row];
    if (value == kStageMotionComp) syncReferencesForInter(run);
    if (value == kStageRecon) {
      lane.ibcLut = m.rowIbcLut[job.row];
      lane.ibc = m.ibc;
      const size_t lumaBytes = m.ibcRowBytes * 2 / 3;
      uint8_t* row = m.ibcRows.get() + static_cast<size_t>(job.row) * m.ibcRowBytes;
      lane.ibc.plane[0] = row;
      lane.ibc.plane[1] = row + lumaBytes;
      lane.ibc.plane[2] = row + lumaBytes + lumaBytes / 4;
    }
    for (int c = c0; c < c1; ++c) {
      const int s = runCtuStage(run, lane, value, job.row * w + c);
      if (s != 0) {
        vvcd_log_print(kLogError, "[%s] function is %s, line is %d, status is %d\n", kLogTag,
                       "ctuJob", __LINE__, s);
        run.fail(s);
        break;
      }
      if (run.abort.load(std::memory_order_acquire)) break;
    }
    if (value == kStageMotion) m.rowLut[job.row] = lane.lut;
    if (value == kStageRecon) m.rowIbcLut[job.row] = lane.ibcLut;
    if (run.abort.load(std::memory_order_acquire)) break;
    value = ctuStageAfter(value);
    progress.store(value, std::memory_order_release);
  }
  progress.store(kStageDone, std::memory_order_release);
  return 1;
}

// Pool readiness check: whether the region's job can advance now.
int ctuJobReady(int /*threadIndex*/, void* param) {
  CtuJobParam& job = *static_cast<CtuJobParam*>(param);
  PictureRun& run = *job.run;
  // An abandoned picture's jobs run at once, to end.
  if (run.abort.load(std::memory_order_acquire) ||
      !run.picture->decodeOk.load(std::memory_order_acquire))
    return 1;
  const int32_t value =
      run.jobs.progress()[static_cast<size_t>(job.row) * job.groups + job.group].load(
          std::memory_order_acquire);
  if (value == kStageAlf && !run.alfInJobs) return 1;
  return ctuStageReady(run.jobs.progress(), run.jobs.rows(), run.jobs.groups(), job.row,
                       job.group, value, run.v.ps->ctuSize)
             ? 1
             : 0;
}

// The end of a picture's reconstruction, once every region job has
// finished: the outcome of the lanes, the vendor library's ALF (or the CPU
// filter when it refuses the picture), then the picture is marked done for
// whoever waits on it. Runs as the picture's final pool task, or on the
// caller's thread without pool threads.
void finishRun(PictureRun& run, int threadIndex) {
  Impl& m = *run.m;
  VvcPicture& picture = *run.picture;
  ReconOutcome out;
  for (const auto& lane : m.lanes) {
    out.interCus += lane->outcome.interCus;
    out.unpredictedCus += lane->outcome.unpredictedCus;
  }
  out.status = run.status.load(std::memory_order_acquire);
  const bool aborted = run.abort.load(std::memory_order_acquire);
  if (out.status == 0 && !aborted && run.hwCandidate) {
    int s = 0;
    if (hardwareAlf(m, run.v, picture, run.hw, &s)) {
      run.hwPictures->fetch_add(1, std::memory_order_acq_rel);
      out.status = s;
    } else {
      // The library refused the picture (and is now off): the CPU filter.
      const size_t lane = threadIndex >= 0 && static_cast<size_t>(threadIndex) < m.lanes.size()
                              ? static_cast<size_t>(threadIndex)
                              : 0;
      const int n = m.wCtu * m.hCtu;
      for (int addr = 0; addr < n && out.status == 0; ++addr)
        out.status = VVCD_ALF_ProcessCtu(m.alf, &run.alf, &m.lanes[lane]->alfWork, addr);
    }
  }
  if (aborted && out.status == 0 && out.unpredictedCus == 0) out.status = -1;
  if (!picture.decodeOk.load(std::memory_order_acquire)) concealDamagedPicture(picture);
  run.outcome = out;
  uncountPictureInReconstruction();
  // Woken under the lock: once the decoder has seen the flag clear and taken
  // the lock, this thread no longer touches the picture, which may then go.
  std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
  picture.reconstructing.flag.store(0, std::memory_order_release);
  picture.reconstructing.cond.notify_all();
}

// Final pool task of a picture (parameter: its PictureRun); it depends on
// the flag of the picture's job barrier, so it runs after the last job.
int pictureDoneTask(int threadIndex, void* param) {
  finishRun(*static_cast<PictureRun*>(param), threadIndex);
  return 1;
}

}  // namespace

// Runs the picture's region jobs: queued on the pool's threads with the
// final task behind them (start returns at once), or with a pool without
// threads (or none) on this thread, pass after pass over the regions until
// all are finished, then the final step. Every job ends once the picture is
// abandoned, so neither road can wait for ever on a failed stage.
void scheduleCtuJobs(PictureRun& run, WorkerThreadPool* pool) {
  Impl& m = *run.m;
  VvcPicture& picture = *run.picture;
  const int w = m.wCtu, rows = run.layout.heightInCtus, groups = run.layout.groups;
  run.jobs.reset(rows, groups, kStageMotion);
  run.jobParams.resize(static_cast<size_t>(rows) * groups);
  run.dependencies.resize(run.jobParams.size());
  ctuRegionOrder(rows, groups, &run.order);
  const bool threaded = pool != nullptr && pool->threadCount() > 0;
  // Parsing reaches ahead of a region by the intra-block-copy reach
  // (ctuParseDependencyEnd): the width of a row's IBC buffer in CTUs. A CU
  // that copies from a region's samples lies at most that far to its right,
  // so by the region's reconstruction the row's IBC flags (which decide
  // whether it fills the buffer) are final for every CU that could read what
  // it writes.
  const VVCD_CtuRecord* records = run.v.ps != nullptr ? run.v.ps->ctuRecords : nullptr;
  for (const auto& rj : run.order) {
    const int r = rj.first, j = rj.second;
    CtuJobParam& p = run.jobParams[static_cast<size_t>(r) * groups + j];
    p = CtuJobParam{&run, r, j, run.layout.groupWidth, groups};
    if (!threaded) continue;
    const int c0 = j * p.groupWidth, c1 = std::min(c0 + p.groupWidth, w);
    std::vector<std::atomic<uint8_t>*>& deps = run.dependencies[static_cast<size_t>(r) * groups + j];
    deps.assign(run.after.begin(), run.after.end());
    const size_t base = static_cast<size_t>(r) * w;
    if (picture.ctuParsePending && picture.progressSize >= static_cast<uint32_t>(w * rows)) {
      // A row whose parse has already met intra block copy (both of its
      // flags set as they stand now) is screen content: its regions wait for
      // the parse of the whole rest of the row instead of the reach alone.
      const bool ibcRow = records != nullptr && VVCD_IbcRowFlag(records->ibcRowUsedA, r) &&
                          VVCD_IbcRowFlag(records->ibcRowUsedB, r);
      const int parsedUpTo = ctuParseDependencyEnd(c1, w, m.ctuSize, ibcRow);
      for (int c = c0; c < parsedUpTo; ++c)
        deps.push_back(&picture.ctuParsePending[base + c]);
      // The parse of the CTUs below reads the CU entries of these CTUs (the
      // skip flags and prediction modes of its left and above neighbours),
      // in which the jobs' motion derivation then writes other fields: a
      // region starts only once those CTUs are parsed too.
      if (r + 1 < rows)
        for (int c = std::max(0, c0 - 1); c < std::min(w, c1 + 1); ++c)
          deps.push_back(&picture.ctuParsePending[base + w + c]);
    }
    std::atomic<uint8_t>* done = nullptr;
    if (picture.regionJobPending && picture.progressSize >= static_cast<uint32_t>(w * rows)) {
      for (int c = c0 + 1; c < c1; ++c)
        picture.regionJobPending[base + c].store(0, std::memory_order_release);
      done = &picture.regionJobPending[base + c0];
    }
    pool->submit(ctuJob, &p, &picture.ctuJobBarrier, done, deps, ctuJobReady, true);
  }
  if (threaded) {
    // No time limit: a failed stage ends every job of the picture at once,
    // and the readiness rules let some region advance until all are done, so
    // a slow (busy) machine only waits longer; it never abandons a picture
    // that is still being reconstructed correctly.
    run.finalDependency.assign(1, &picture.ctuJobBarrier.flag);
    pool->submit(pictureDoneTask, &run, nullptr, nullptr, run.finalDependency, nullptr, true);
    return;
  }
  for (;;) {
    bool finished = true, progressed = false;
    for (const auto& rj : run.order) {
      CtuJobParam& p = run.jobParams[static_cast<size_t>(rj.first) * groups + rj.second];
      std::atomic<int32_t>& value =
          run.jobs.progress()[static_cast<size_t>(rj.first) * groups + rj.second];
      const int32_t before = value.load(std::memory_order_relaxed);
      if (before >= kStageDone) continue;
      ctuJob(0, &p);
      const int32_t after = value.load(std::memory_order_relaxed);
      progressed = progressed || after != before;
      finished = finished && after >= kStageDone;
    }
    if (finished) break;
    if (!progressed) {
      // Cannot happen with the readiness rules; never loop for ever.
      run.fail(logFailure("ctuJob", __LINE__, -1));
      for (const auto& rj : run.order)
        ctuJob(0, &run.jobParams[static_cast<size_t>(rj.first) * groups + rj.second]);
      break;
    }
  }
  finishRun(run, 0);
}

}  // namespace picrecon

}  // namespace vvc
