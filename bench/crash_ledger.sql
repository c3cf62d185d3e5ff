-- The ledger of bench/crash_injection.sh over the job tables of its database
-- (job 2: the scheduled configurations, crash_first: their first due times;
-- job 3: the run-now configuration). Prints "count|<name>|<n>" and
-- "violation|<kind>|<rows>" lines.
-- A record is a build of job 2 that ended: finished (5), failed (6),
-- cancelled (7), not queued (3) or not processed (8). A run's record belongs to
-- the due time its start (or its queueing) falls after; a not-processed row
-- carries its due time. Due times run from the first up to, not including, the
-- next run the configuration ends with.
CREATE TEMP TABLE rec AS
  SELECT b.CODIGOBUILD AS build, b.CODIGOJOBCFG AS cfg, b.STATUS AS status, b.DATAHORAEXECUCAO AS ini,
         b.DATAHORAFIM AS fim,
         CAST(floor((julianday(b.DATAHORAEXECUCAO) - julianday(f.first)) * 1440 + 1e-6) AS INTEGER) AS slot
  FROM JOBBUILD b JOIN crash_first f ON f.cfg = b.CODIGOJOBCFG
  WHERE b.CODIGOJOB = 2 AND b.STATUS IN (3, 5, 6, 7, 8);
CREATE TEMP TABLE due AS
  SELECT f.cfg, c.DATAHORAPROXEXEC AS next, c.STATUS AS status,
         (julianday(c.DATAHORAPROXEXEC) - julianday(f.first)) * 1440 AS exact,
         CAST(round((julianday(c.DATAHORAPROXEXEC) - julianday(f.first)) * 1440) AS INTEGER) AS n
  FROM crash_first f JOIN JOBCONFIGURACAO c ON c.CODIGOJOB = 2 AND c.CODIGOJOBCFG = f.cfg;
CREATE TEMP TABLE slots AS
  WITH RECURSIVE s(cfg, k, n) AS (SELECT cfg, 0, n FROM due WHERE n > 0
                                  UNION ALL SELECT cfg, k + 1, n FROM s WHERE k + 1 < n)
  SELECT cfg, k FROM s;
SELECT 'count|due times|' || COUNT(*) FROM slots;
SELECT 'count|finished|' || COUNT(*) FROM rec WHERE status = 5;
SELECT 'count|failed|' || COUNT(*) FROM rec WHERE status = 6;
SELECT 'count|cancelled|' || COUNT(*) FROM rec WHERE status = 7;
SELECT 'count|not queued|' || COUNT(*) FROM rec WHERE status = 3;
SELECT 'count|not processed|' || COUNT(*) FROM rec WHERE status = 8;
SELECT 'count|builds of all jobs|' || COUNT(*) FROM JOBBUILD;
SELECT 'violation|next run off the schedule|cfg ' || cfg || ' next ' || next FROM due WHERE abs(exact - n) > 0.0001;
-- A stop deletes the builds awaiting an executor and leaves their configurations
-- awaiting; the next start's recovery puts them back on their schedule.
SELECT 'violation|configuration not scheduled at the end|cfg ' || d.cfg || ' status ' || d.status FROM due d
  WHERE d.status <> 1 AND NOT (d.status = 10 AND NOT EXISTS (SELECT 1 FROM JOBBUILD b WHERE b.CODIGOJOB = 2
                                                            AND b.CODIGOJOBCFG = d.cfg AND b.STATUS IN (2, 10)));
SELECT 'violation|due time without a record|cfg ' || s.cfg || ' due ' ||
       strftime('%Y-%m-%d %H:%M:%f', julianday(f.first) + s.k / 1440.0)
  FROM slots s JOIN crash_first f ON f.cfg = s.cfg
  WHERE NOT EXISTS (SELECT 1 FROM rec r WHERE r.cfg = s.cfg AND r.slot = s.k) ORDER BY s.cfg, s.k;
SELECT 'violation|due time with ' || COUNT(*) || ' records|cfg ' || cfg || ' slot ' || slot || ': ' ||
       GROUP_CONCAT('build ' || build || ' status ' || status || ' ' || ini || ' to ' || fim, '; ')
  FROM rec GROUP BY cfg, slot HAVING COUNT(*) > 1;
SELECT 'violation|record outside the due times|cfg ' || r.cfg || ' build ' || r.build || ' status ' || r.status ||
       ' ' || r.ini || ' to ' || r.fim
  FROM rec r JOIN due d ON d.cfg = r.cfg WHERE r.slot < 0 OR r.slot >= d.n;
SELECT 'violation|two runs at once|job ' || a.CODIGOJOB || '/' || a.CODIGOJOBCFG || ': build ' || a.CODIGOBUILD ||
       ' ' || a.DATAHORAEXECUCAO || ' to ' || a.DATAHORAFIM || ' and build ' || b.CODIGOBUILD || ' ' ||
       b.DATAHORAEXECUCAO || ' to ' || b.DATAHORAFIM
  FROM JOBBUILD a JOIN JOBBUILD b ON a.CODIGOJOB = b.CODIGOJOB AND a.CODIGOJOBCFG = b.CODIGOJOBCFG
   AND a.CODIGOBUILD < b.CODIGOBUILD AND a.STATUS IN (5, 6, 7) AND b.STATUS IN (5, 6, 7)
   AND a.DATAHORAEXECUCAO < b.DATAHORAFIM AND b.DATAHORAEXECUCAO < a.DATAHORAFIM;
SELECT 'violation|build left pending|build ' || CODIGOBUILD || ' job ' || CODIGOJOB || '/' || CODIGOJOBCFG ||
       ' status ' || STATUS FROM JOBBUILD WHERE STATUS IN (2, 10);
SELECT 'count|run-now builds|' || COUNT(*) FROM JOBBUILD WHERE CODIGOJOB = 3;
