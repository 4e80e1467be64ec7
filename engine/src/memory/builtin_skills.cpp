#include "engine/src/memory/builtin_skills.hpp"

#include <fstream>

#include "base/core/random.hpp"

namespace pellakin::memory {
namespace {

constexpr std::string_view kSystematicDebugging = R"(---
name: systematic-debugging
description: Use when a test fails, a command errors, or behaviour is wrong and the cause is not obvious. Reproduce first, narrow down by experiment, fix the cause and prove it with a test.
---
# Systematic debugging

## When to use

- A test fails and the failure message does not point straight at the cause.
- A command or build errors out and a first quick fix did not help.
- The program runs but does the wrong thing, only sometimes, or only on one machine.
- You are about to change code "to see if it helps" without knowing why it broke.

## Steps

1. Write down the exact symptom: the command you ran, the output you got and the output you expected.
2. Reproduce it on demand. Find the shortest command that shows the failure every time; if it is intermittent, loop it and count how often it fails.
3. Shrink the case. Remove input, configuration and code until removing anything more makes the failure go away.
4. Form one hypothesis at a time and design an experiment that can prove it wrong: a log line, an assertion, a debugger breakpoint, a bisect over commits.
5. Run the experiment and record the result before forming the next hypothesis. Do not change two things at once.
6. When the cause is found, write a test that fails because of it, then fix the cause (not the symptom) and watch the test pass.
7. Run the whole relevant test suite to make sure the fix broke nothing else, and remove any temporary logging.
8. Explain the cause and the fix in a few sentences in the commit message or your reply.

## Checklist

- [ ] The failure reproduces with one short command.
- [ ] Each hypothesis was tested by an experiment, not assumed.
- [ ] A test fails without the fix and passes with it.
- [ ] The fix addresses the cause, not only the visible symptom.
- [ ] Temporary logging and debugging changes are removed.
- [ ] The explanation names the cause in plain words.

## When not to use

- The cause is obvious from the error message: fix it directly.
- A server or service is down or slow in production: use server-ops-triage first, and only debug code once the failing component is known.
- You are asked to review someone else's change rather than to fix a failure: use code-review-diff.
)";

constexpr std::string_view kCodeReviewDiff = R"(---
name: code-review-diff
description: Use when asked to review a diff, a branch or a pull request. Reports real defects first (correctness, security, missing tests), each with file, line and the input that breaks it.
---
# Review a diff

## When to use

- Someone asks you to review a pull request, a branch or a patch.
- You are about to merge your own change and want a second, careful pass.
- A change touches security-sensitive code: authentication, input parsing, file paths, SQL, shell commands.

## Steps

1. Read the description and find out what the change is meant to do. If there is none, infer it from the commits and say what you assumed.
2. Get the full diff against the real base branch, including renamed and deleted files.
3. Read every changed file in context, not only the changed lines: callers, tests and configuration that the change relies on.
4. Look for correctness defects first: wrong conditions, off-by-one errors, missing error handling, lost data, race conditions, resource leaks.
5. Look for security defects: unchecked input reaching SQL, shell, paths or HTML; secrets in code or logs; missing permission checks.
6. Check the tests: does a test cover each new behaviour and each fixed bug, and would it fail without the change?
7. For every defect, give the file, the line, the input or situation that breaks it and a suggested fix.
8. Only after the defects, list smaller points (naming, duplication, readability), clearly marked as optional.

## Checklist

- [ ] The purpose of the change is understood and stated.
- [ ] Every changed file was read in context.
- [ ] Each reported defect names file, line and a breaking input.
- [ ] Security-relevant inputs were traced to where they are used.
- [ ] Missing tests are called out for each untested behaviour.
- [ ] Style remarks are separated from defects and marked optional.

## When not to use

- You are asked to find the cause of a failing test: use systematic-debugging.
- The request is to write the feature, not to review it.
- The diff is generated (lock files, vendored code, build output): review the generator or the version bump instead.
)";

constexpr std::string_view kReleaseChecklist = R"(---
name: release-checklist
description: Use when preparing a versioned release of an app or library. Bumps the version, writes the changelog, tags, ships and verifies, asking before every step that cannot be undone.
---
# Release checklist

## When to use

- A new version of an app, library or package is to be published.
- The user says "cut a release", "ship version X" or "publish to the registry".
- A hotfix needs to go out on top of an existing release.

## Steps

1. Confirm the version number with the user and check it follows the project's scheme (for example semantic versioning).
2. Make sure the working tree is clean, the branch is the release branch and it is up to date with the remote.
3. Run the full test suite and the build exactly as the release pipeline does; stop on any failure.
4. Bump the version in every place the project keeps it (manifest, lock file, constants, documentation).
5. Write the changelog entry from the merged changes since the last tag: features, fixes, breaking changes, upgrade notes.
6. Show the user the diff of the version bump and the changelog, and commit only after their approval.
7. Ask before tagging, pushing the tag and publishing: these steps cannot be undone cleanly.
8. Publish, then verify: install the released artefact in a clean place and run a smoke test.
9. Announce the release where the project does, with a link to the changelog.

## Checklist

- [ ] The version number was confirmed by the user.
- [ ] Tests and build passed from a clean checkout.
- [ ] The version is bumped everywhere it is stored.
- [ ] The changelog lists breaking changes and upgrade notes.
- [ ] Tagging, pushing and publishing each had explicit approval.
- [ ] The published artefact was installed and smoke-tested.

## When not to use

- Deploying a service to a server rather than publishing a version: use safe-deploy.
- Reviewing the changes that go into the release: use code-review-diff first.
- Experimental builds that are never published.
)";

constexpr std::string_view kWebScrapingAtScale = R"(---
name: web-scraping-at-scale
description: Use when collecting data from many pages or sites. Checks robots.txt and terms first, crawls politely with a resumable, deduplicated queue and rate limits, and writes clean CSV.
---
# Web scraping at scale

## When to use

- The task needs data from hundreds or thousands of pages.
- Data must be collected from several sites into one table.
- A crawl has to survive interruptions and be resumed later.

## Steps

1. Check each site's robots.txt and terms of use. Stop and tell the user if scraping is forbidden or an official API exists.
2. Define the output first: the columns of the CSV, their types and what counts as one row.
3. Build a queue of URLs stored on disk, with a set of already seen URLs so nothing is fetched twice.
4. Fetch politely: identify the client honestly, keep to one or two requests per second per host, back off on 429 and 5xx answers.
5. Parse each page into rows with selectors that are tested on a few saved sample pages first.
6. Validate every row (required fields present, types right) and log rejected pages with the reason.
7. Write results incrementally so a crash loses at most the current page; make the crawl resumable from the queue.
8. Deduplicate and normalise the final table (trimmed text, consistent dates, one encoding) and report counts of pages, rows and failures.

## Checklist

- [ ] robots.txt and terms were checked for every site.
- [ ] The output columns were agreed before crawling.
- [ ] Requests are rate limited per host and back off on errors.
- [ ] The queue is persistent and deduplicated.
- [ ] Rejected pages are logged with a reason.
- [ ] The CSV is UTF-8, deduplicated and has a header row.

## When not to use

- A single page or a handful of pages: fetch them directly.
- The site offers an API or a data export: use that instead.
- The data needs a login the user has not authorised for automated access.
)";

constexpr std::string_view kSeoKeywordResearch = R"(---
name: seo-keyword-research
description: Use when planning content or pages for search traffic. Expands seed topics into keywords, clusters them by search intent, finds gaps against competing results, and returns a prioritised table.
---
# SEO keyword research

## When to use

- Planning new articles, landing pages or a content calendar for search traffic.
- A site gets little search traffic and the user wants to know what to write about.
- Comparing a site's topics with those of competitors.

## Steps

1. Ask for the site, its audience, its market and language, and three to ten seed topics.
2. Expand each seed into candidate keywords: related searches, questions people ask, modifiers (best, how to, vs, near me, price).
3. Gather for each keyword what data is available: search volume, difficulty or competition, and the kind of results that rank now.
4. Classify the search intent of each keyword: informational, commercial, transactional or navigational.
5. Cluster keywords that one page could answer together, and name each cluster by its main keyword.
6. Compare the clusters with the pages the site already has and with the top competing results; mark gaps and weak pages.
7. Prioritise clusters by expected value: intent that fits the business, reachable difficulty, and volume.
8. Return a table with cluster, main keyword, intent, volume, difficulty, existing page (if any) and the recommended action.

## Checklist

- [ ] Market, language and audience were confirmed.
- [ ] Every keyword has an intent label.
- [ ] Clusters map to one page each.
- [ ] Existing pages were checked before proposing new ones.
- [ ] Data sources and their limits are named.
- [ ] The table is sorted by priority with a reason per row.

## When not to use

- Auditing the on-page quality of an existing page: use seo-onpage-audit.
- Paid search campaign setup, which needs bid and budget planning instead.
- Writing the content itself once the keywords are chosen.
)";

constexpr std::string_view kSeoOnpageAudit = R"(---
name: seo-onpage-audit
description: Use when checking one page or a small site for on-page SEO problems. Reviews titles, headings, content, links, structured data, speed basics and indexability, then lists fixes by impact.
---
# On-page SEO audit

## When to use

- A page ranks poorly and the user wants to know what on the page itself is wrong.
- Before launching a new page or a small site.
- After a redesign or migration, to catch lost titles, redirects and blocked pages.

## Steps

1. Get the URLs to audit and the main keyword or topic of each page.
2. Check indexability: status code, robots meta tag, canonical link, robots.txt rules and presence in the sitemap.
3. Review the title and meta description: length, the main keyword near the start, unique per page.
4. Review the headings: one first-level heading, a logical outline, the topic covered by the headings.
5. Review the content: does it answer the search intent, is it original, are images described with alt text?
6. Review links: internal links to and from the page, broken links, descriptive anchor text.
7. Check structured data for the page type and validate it.
8. Check speed basics: page weight, image sizes, render-blocking resources, mobile layout.
9. List every finding with its impact (high, medium, low), the evidence and the concrete fix, highest impact first.

## Checklist

- [ ] Every page's indexability was verified.
- [ ] Titles and descriptions are unique and within length.
- [ ] Each page has exactly one first-level heading.
- [ ] Broken internal links are listed.
- [ ] Structured data was validated.
- [ ] Findings are sorted by impact with a fix each.

## When not to use

- Choosing which topics or keywords to target: use seo-keyword-research.
- Large sites with thousands of pages, which need a crawler and a technical audit.
- Problems caused by server outages: use server-ops-triage.
)";

constexpr std::string_view kColdOutreachDrafting = R"(---
name: cold-outreach-drafting
description: Use when writing first-contact emails or messages to prospects. Personalises from real, cited facts only, keeps messages short and compliant, and never sends anything without the user's approval.
---
# Cold outreach drafting

## When to use

- Writing a first email or message to someone who does not know the user yet.
- Preparing a short sequence of follow-ups for a list of prospects.
- Rewriting an outreach template that gets no replies.

## Steps

1. Ask what the user offers, to whom, and what a good outcome of the message is (a call, a reply, a trial).
2. For each prospect, collect two or three real facts from public sources and note where each fact came from.
3. Write a subject line of a few plain words, without clickbait or fake reply markers.
4. Write the message in under 120 words: why this person, the one problem the user solves, one clear and easy request.
5. Use only the facts you collected; never invent mutual contacts, compliments or results.
6. Add what the law and good practice require: who is writing, a way to opt out, no misleading claims.
7. Draft at most two follow-ups, each shorter than the first and adding something new.
8. Show every draft to the user with its sources; send nothing until the user approves each message.

## Checklist

- [ ] Every personal detail has a cited source.
- [ ] The message is under 120 words with one request.
- [ ] The subject line is honest.
- [ ] An opt-out is included where required.
- [ ] Follow-ups are fewer than three.
- [ ] Nothing was sent without the user's approval.

## When not to use

- Replying to someone who already wrote to the user.
- Mass email campaigns to bought lists, which this skill does not support.
- Cleaning up the CRM records of prospects: use crm-pipeline-hygiene.
)";

constexpr std::string_view kCrmPipelineHygiene = R"(---
name: crm-pipeline-hygiene
description: Use when cleaning or maintaining a sales or outreach pipeline in a CRM reached through its MCP server or API. Finds duplicates, enforces stage rules and plans follow-ups, proposing every change before writing it.
---
# CRM pipeline hygiene

## When to use

- The pipeline holds duplicate contacts, companies or deals.
- Deals sit in stages they no longer belong to, or have no next step.
- The user wants a weekly clean-up and a list of follow-ups due.

## Steps

1. Connect to the CRM through its MCP server or API and confirm read access; do not write yet.
2. Export the records in scope (contacts, companies, deals) with their owners, stages and last activity dates.
3. Find duplicates by normalised email, domain and name; group them and pick the record to keep by completeness and activity.
4. Check each deal against the stage rules the user gives (required fields per stage, maximum days without activity).
5. List deals with no next step or an overdue one, and draft a follow-up task for each.
6. Present all proposed changes as a table: record, field, old value, new value, reason.
7. Write only the changes the user approves, in small batches, and log each write.
8. Read the records back to confirm the changes and report what was done and what was skipped.

## Checklist

- [ ] The first pass was read-only.
- [ ] Duplicates were grouped with a reason for the kept record.
- [ ] Stage rules came from the user, not assumptions.
- [ ] Every change was approved before it was written.
- [ ] Writes were logged and read back.
- [ ] Skipped records are listed with the reason.

## When not to use

- Writing outreach messages to prospects: use cold-outreach-drafting.
- Migrating from one CRM to another, which needs a mapping plan first.
- When no API or MCP access to the CRM is available.
)";

constexpr std::string_view kServerOpsTriage = R"(---
name: server-ops-triage
description: Use when a Linux server or service misbehaves (down, slow, out of disk or memory). Investigates read-only first with logs, disk, memory and service status, then proposes fixes and acts only with approval.
---
# Server ops triage

## When to use

- A service is down, returns errors or answers slowly.
- A server runs out of disk space, memory or file handles.
- Alerts fire and the user wants to know what is going on before anyone changes anything.

## Steps

1. Ask which host and service are affected, since when, and what changed recently (deploys, configuration, traffic).
2. Look without changing anything: uptime and load, free memory and swap, disk usage and inodes, the service manager's status.
3. Read the service's recent logs and the system journal around the time the trouble started.
4. Check the network side: listening ports, connections, DNS resolution and the health endpoint if there is one.
5. Form a hypothesis from the evidence and say how confident you are; gather one more piece of evidence if unsure.
6. Propose the smallest fix (free disk space, restart one service, roll back one change) with its risk and how to undo it.
7. Act only after the user approves, one change at a time, and watch the effect after each.
8. Write a short incident note: symptom, cause, fix, and what would prevent it next time.

## Checklist

- [ ] The first pass was read-only.
- [ ] Logs from the start of the trouble were read.
- [ ] Disk, memory and service status were all checked.
- [ ] The proposed fix has a way to undo it.
- [ ] Every change had approval and was verified.
- [ ] An incident note was written.

## When not to use

- The failure is in code and reproduces locally: use systematic-debugging.
- Rolling out a new version: use safe-deploy.
- Machines you have no authorised access to.
)";

constexpr std::string_view kSafeDeploy = R"(---
name: safe-deploy
description: Use when deploying a new version to a server. Backs up first, runs migrations carefully, health-checks the result and keeps a tested rollback ready, with approval before each irreversible step.
---
# Safe deploy

## When to use

- A new version of a service or web app goes to a staging or production server.
- The deploy includes database migrations or configuration changes.
- A previous deploy failed and the user wants a careful second attempt.

## Steps

1. Confirm the target host, the version to deploy and the maintenance window with the user.
2. Check that the version passed its tests and builds from a clean checkout.
3. Back up what the deploy can damage: the database, uploaded files and the current configuration; verify the backup can be read.
4. Prepare the rollback: keep the previous release in place and write down the exact commands that restore it.
5. Review the migrations: are they reversible, do they lock large tables, do they need to run before or after the code switch?
6. Ask for approval, then run the migrations and switch to the new release.
7. Health-check the result: the health endpoint, the main user paths, error rates and logs for a few minutes.
8. If a check fails, roll back with the prepared commands and report; if all pass, keep the old release until the user confirms.

## Checklist

- [ ] Target, version and window were confirmed.
- [ ] A backup was made and verified.
- [ ] Rollback commands were written before deploying.
- [ ] Migrations were reviewed for locks and reversibility.
- [ ] Each irreversible step had approval.
- [ ] Health checks passed after the switch.

## When not to use

- Publishing a versioned library or app to a registry: use release-checklist.
- Investigating a server that is already misbehaving: use server-ops-triage.
- Local development environments.
)";

constexpr std::string_view kUnslopUi = R"(---
name: unslop-ui
description: Use when you create or change a web page, app screen, chart, funnel, email layout or motion-video text. Cuts the AI tells (eyebrow labels, 01/02/03 numbering, botsplaining captions, flavour badges, status dots, gradients and glows, heavy weights, decorative motion).
---
# Unslop UI

Interfaces written by machines share a look: every section has a tiny upper-case label above its heading, steps are numbered 01, 02, 03, captions explain what the reader can already see, and everything glows. Users recognise it at once and trust the product less. This skill removes those tells and leaves a plain, confident interface that looks made by a person with taste.

## When to use

- You create or change a web page, a landing page or an app screen.
- You design a chart, a dashboard, a pricing table or a sign-up funnel.
- You lay out an email or a newsletter.
- You write the on-screen text of a motion video or a product demo.
- You review a design that "looks AI-generated" and the user wants to know why.

## Steps

1. Read the whole screen as a first-time visitor and list what each element is for. Anything that has no purpose beyond decoration is a candidate for removal.
2. Remove eyebrow labels: the small upper-case words above a heading ("FEATURES", "HOW IT WORKS", "WHY US"). The heading itself says what the section is; if it does not, rewrite the heading.
3. Remove decorative numbering such as 01 / 02 / 03 on cards and steps. Keep numbers only where order matters to the user, and then use plain 1, 2, 3 in the text.
4. Cut botsplaining captions: sentences that describe the interface ("Here you can see your stats at a glance", "This powerful dashboard lets you..."). Say what the data means or delete the sentence.
5. Remove flavour badges and pills ("New", "AI-powered", "Beta", "Pro tip") unless they carry a real, current state the user must act on.
6. Remove status dots and pulsing indicators that do not reflect a live status. A green dot next to a static heading is noise.
7. Replace gradients, glows, glassmorphism and drop shadows on everything with flat colour and one or two levels of elevation at most. Use colour to mean something: one accent for the main action, red for errors.
8. Use normal weights. Body text at regular weight, headings at medium or semibold; avoid black and extra-bold except for one short display line. Avoid all-caps for more than two words.
9. Remove decorative motion: floating blobs, parallax on every section, fade-ins on scroll for every card, counters that count up. Keep motion that explains a change of state, and keep it short (under 200 ms) and respectful of reduced-motion settings.
10. Tighten the copy. Prefer concrete nouns and numbers over adjectives ("Sends 10,000 emails a minute" over "Blazing-fast delivery"). Cut "seamless", "effortless", "unlock", "supercharge", "elevate", "revolutionise" and their kin.
11. Simplify layout: fewer cards, fewer icons in circles, no three-column grid of identical feature cards by default. Use a list or a table when the content is a list or a table.
12. For charts, remove chart junk: 3D, shadows, gradients in bars, legends for a single series, gridlines that compete with the data. Label lines directly, start bar axes at zero, and title the chart with its finding ("Sign-ups doubled after the price change"), not its topic.
13. For funnels and sign-up flows, ask only for what is needed at each step, show the real price and terms before the last step, and use a plain button label that says what happens ("Create account", "Pay 12 EUR").
14. For emails, use one column, real text rather than images of text, one call to action, and a plain-text version.
15. For motion-video text, show one idea per card, keep each line short enough to read twice in the time it is on screen, and avoid kinetic type that spins, bounces or types itself out.
16. Look at the result next to the original. If the new version feels empty, improve the content (real screenshots, real numbers, real customer words) rather than adding decoration back.

## Checklist

- [ ] No eyebrow labels above headings.
- [ ] No decorative 01/02/03 numbering.
- [ ] No sentence describes the interface to the person looking at it.
- [ ] Badges and pills only where they mark a real state.
- [ ] No status dots without a live status behind them.
- [ ] No gradients, glows or glass effects used as decoration.
- [ ] Headings at medium or semibold, body at regular weight.
- [ ] Motion only for state changes, short, and off under reduced motion.
- [ ] Copy uses concrete facts and none of the filler words listed above.
- [ ] Charts are titled with their finding and free of chart junk.
- [ ] Funnels show price and terms before the last step.
- [ ] Emails have one column, one call to action and a plain-text version.

## When not to use

- The brand guidelines of the product explicitly require one of these elements: follow the brand, and mention the trade-off once.
- Data-dense professional tools where an established convention (for example status dots in a monitoring console backed by live data) carries meaning.
- Pure back-end or command-line work with no visual surface.
- Reviewing code changes for defects: use code-review-diff.
)";

constexpr BuiltinSkill kBuiltinSkills[] = {
    {"systematic-debugging", kSystematicDebugging},
    {"code-review-diff", kCodeReviewDiff},
    {"release-checklist", kReleaseChecklist},
    {"web-scraping-at-scale", kWebScrapingAtScale},
    {"seo-keyword-research", kSeoKeywordResearch},
    {"seo-onpage-audit", kSeoOnpageAudit},
    {"cold-outreach-drafting", kColdOutreachDrafting},
    {"crm-pipeline-hygiene", kCrmPipelineHygiene},
    {"server-ops-triage", kServerOpsTriage},
    {"safe-deploy", kSafeDeploy},
    {"unslop-ui", kUnslopUi},
};

}  // namespace

std::span<const BuiltinSkill> builtin_skills() { return kBuiltinSkills; }

std::vector<std::string> builtin_skill_names() {
  std::vector<std::string> names;
  for (const auto& skill : kBuiltinSkills) names.emplace_back(skill.name);
  return names;
}

std::optional<std::string_view> builtin_skill_text(std::string_view name) {
  for (const auto& skill : kBuiltinSkills)
    if (skill.name == name) return skill.text;
  return std::nullopt;
}

Status write_builtin_skills(const std::filesystem::path& target, const std::vector<std::string>& names) {
  namespace bfs = std::filesystem;
  const bfs::path parent = target.parent_path();
  if (parent.empty()) return fail("Invalid skill");
  std::error_code ec;
  bfs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  const bfs::path tmp = parent / (".tmp-" + uuid_v4());
  auto written = [&]() -> Status {
    for (const auto& name : names) {
      auto text = builtin_skill_text(name);
      if (!text) return fail("Invalid skill");
      bfs::create_directories(tmp / name, ec);
      if (ec) return fail(ec.message());
      std::ofstream out(tmp / name / "SKILL.md", std::ios::binary | std::ios::trunc);
      out.write(text->data(), static_cast<std::streamsize>(text->size()));
      out.close();
      if (!out) return fail("Could not write " + (tmp / name / "SKILL.md").string());
    }
    return {};
  }();
  if (!written) {
    bfs::remove_all(tmp, ec);
    return written;
  }
  bfs::remove_all(target, ec);
  bfs::rename(tmp, target, ec);
  if (ec) {
    std::string why = ec.message();
    bfs::remove_all(tmp, ec);
    return fail(why);
  }
  return {};
}

}  // namespace pellakin::memory
