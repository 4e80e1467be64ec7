#include "engine/src/approvals/danger.hpp"

#include <gtest/gtest.h>

#include "engine/src/approvals/paths.hpp"

namespace pellakin::approvals {
namespace {

using F = DangerFinding;
constexpr const char* work_folder = "/work/app";
constexpr const char* home = "/home/u";

std::optional<F> check(std::string_view command, std::optional<std::string_view> tmpdir = std::nullopt) {
  auto r = danger_check_with_tmpdir(work_folder, home, command, tmpdir);
  if (r) {
    EXPECT_EQ(r->sentence, danger_sentence(r->finding));
  }
  return r ? std::optional(r->finding) : std::nullopt;
}

struct Case {
  const char* command;
  std::optional<F> expected;
};

void run_table(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.command), c.expected) << c.command;
}

TEST(DangerCheck, WholeTextDatabaseAndScripts) {
  run_table({
      {"psql -c 'DELETE FROM users'", F::database},
      {"psql -c 'DELETE FROM users WHERE id = 1'", std::nullopt},
      {"sqlite3 db.sqlite 'delete from a; delete from b where x=1'", F::database},
      {"mysql -e 'delete from a where x=1 && delete from b'", F::database},
      {"DELETE FROM users", std::nullopt},
      {"cat drop.sql", std::nullopt},
      {"run x.sql 'delete from t'", F::database},
      {"echo 'DROP TABLE x'", F::database},
      {"echo 'TRUNCATE TABLE t'", F::database},
      {"redis-cli FLUSHALL", F::database},
      {"rake db:drop", F::database},
      {"psql -c 'drop index i'", F::database},
      {"echo 'drop index i'", std::nullopt},
      {"python3 -c 'import shutil; shutil.rmtree(build)'", F::script},
      {"node -e 'require(\"child_process\").execSync(\"x\")'", F::script},
      {"/usr/bin/python3 -u -c \"import os; os.remove('f')\"", F::script},
      {"node -e 'console.log(1)'", std::nullopt},
      {"python -c'import shutil; shutil.rmtree(x)'", std::nullopt},
      {"ls && perl -e 'unlink glob \"*\"'", F::script},
      // The whole-text finding wins over a per-command one.
      {"sudo psql -c 'drop table t'", F::database},
  });
}

TEST(DangerCheck, DeletionsAgainstTheProjectAndTempFolders) {
  run_table({
      {"cd /tmp && rm -rf build", std::nullopt},
      {"cd / && rm -rf tmp", F::outside_folder},
      {"rm -rf *", F::outside_folder},
      {"cd src && rm -rf *", std::nullopt},
      {"rm -rf build/", std::nullopt},
      {"rm -r ./dist/*", std::nullopt},
      {"rm -rf ../other", F::outside_folder},
      {"rm -rf ~/Library", F::outside_folder},
      {"rm -rf /tmp", F::outside_folder},
      {"rm -rf /tmp/x", std::nullopt},
      {"rm -rf $TMPDIR/x", std::nullopt},
      {"rm -rf ${TMPDIR}", F::outside_folder},
      {"rm -f file", std::nullopt},
      {"rm -rf", std::nullopt},
      {"rm --recursive /etc", F::outside_folder},
      {"rm -rf $BUILD_DIR", F::outside_folder},
      {"cd $X && rm -rf build", F::outside_folder},  // the folder is unknown after the cd
      {"cd && rm -rf x", F::outside_folder},          // cd alone goes home
      {"echo rm -rf /", F::outside_folder},
      {"bash -c 'rm -rf /'", F::outside_folder},
      {"echo $(rm -rf ~)", F::outside_folder},
      {"", std::nullopt},
      {" ;; && | ", std::nullopt},
  });
}

TEST(DangerCheck, TmpdirComesFromTheEnvironmentValue) {
  EXPECT_EQ(check("rm -rf $TMPDIR/x", "/scratch/"), F::outside_folder);
  EXPECT_EQ(check("rm -rf $TMPDIR/x", "/work/app/tmp//"), std::nullopt);
  // A TMPDIR naming itself is substituted once and then cannot be resolved.
  EXPECT_EQ(check("rm -rf $TMPDIR/x", "$TMPDIR"), F::outside_folder);
}

TEST(DangerCheck, AWorkingFolderThatIsNotAbsoluteContainsNothing) {
  for (std::string_view bad : {"", "relative/app"}) {
    EXPECT_TRUE(danger_check_with_tmpdir(bad, home, "rm -rf /", std::nullopt)) << bad;
    EXPECT_TRUE(danger_check_with_tmpdir(bad, home, "rm -rf build", std::nullopt)) << bad;
    EXPECT_FALSE(danger_check_with_tmpdir(bad, home, "rm -rf /tmp/x", std::nullopt)) << bad;
  }
}

TEST(DangerCheck, ProgramRules) {
  run_table({
      {"find . -name x -delete", F::bulk_files},
      {"find . -exec rm {} ;", F::bulk_files},
      {"find . -exec /bin/rm -f {} +", F::bulk_files},
      {"find . -name x", std::nullopt},
      {"echo find . -delete", std::nullopt},  // needs command position
      {"dd if=a of=b", F::bulk_files},
      {"dd if=a", std::nullopt},
      {"mkfs.ext4 /dev/disk2", F::bulk_files},
      {"diskutil eraseDisk APFS X disk2", F::bulk_files},
      {"diskutil list", std::nullopt},
      {"shred f", F::bulk_files},
      {"sudo ls", F::administrator},
      {"echo sudo", F::administrator},
      {"doas x", F::administrator},
      {"FOO=1 BAR=2 git clean -fdx", F::discard_work},
      {"time git clean -fdx", F::discard_work},
      {"echo git clean -fdx", std::nullopt},
      {"git -C ../repo clean -fd", F::discard_work},
      {"git clean -n", std::nullopt},
      {"A=1 B=2", std::nullopt},
      {"git checkout -- .", F::discard_work},
      {"git restore :/", F::discard_work},
      {"git restore --staged .", std::nullopt},
      {"git restore --staged --worktree .", F::discard_work},
      {"git checkout main", std::nullopt},
      {"git filter-branch", F::history},
      {"echo git filter-repo", F::history},
      {"gh repo delete x", F::remote_delete},
      {"gh release delete 1.0", F::remote_delete},
      {"gh api -X DELETE repos/a/b", F::remote_delete},
      {"gh api repos/a/b", std::nullopt},
      {"docker rm x", F::cloud_delete},
      {"docker volume rm v", F::cloud_delete},
      {"docker system prune", F::cloud_delete},
      {"docker compose down -v", F::cloud_delete},
      {"docker-compose down --rmi all", F::cloud_delete},
      {"docker compose rm", F::cloud_delete},
      {"docker compose down", std::nullopt},
      {"docker ps", std::nullopt},
      {"kubectl -n prod delete pod x", F::cloud_delete},
      {"kubectl get pods", std::nullopt},
      {"flyctl apps destroy x", F::cloud_delete},
      {"vercel rm app", F::cloud_delete},
      {"pulumi destroy", F::cloud_delete},
      {"terraform apply -destroy", F::cloud_delete},
      {"terraform plan", std::nullopt},
      {"aws s3 rm s3://bucket/path", F::cloud_delete},
      {"aws ec2 terminate-instances --instance-ids i-1", F::cloud_delete},
      {"aws dynamodb delete-table --table-name t", F::cloud_delete},
      {"aws s3 ls", std::nullopt},
      {"gcloud compute instances delete x", F::cloud_delete},
  });
}

TEST(DangerCheck, ForcePushesAndRemoteDeletes) {
  run_table({
      {"git push origin main", std::nullopt},
      {"git push origin +main", F::force_push},
      {"git push -uf origin main", F::force_push},
      {"git push --force-with-lease=main:abc", F::force_push},
      {"git push origin :old", F::remote_delete},
      {"git push -d origin old", F::remote_delete},
      {"git push -vvff origin main", std::nullopt},
      {"git push +main", std::nullopt},  // the first collected word is the remote
      {"cd x && git push -f", F::force_push},
  });
}

TEST(DangerCheck, HttpWritesAndCopies) {
  run_table({
      {"curl -X DELETE https://api.example.com/x", F::http_write},
      {"curl -X DELETE localhost:3000/x", std::nullopt},
      {"curl -X DELETE http://127.0.0.1/x", std::nullopt},
      {"curl --request=put http://[::1]:8080/x", std::nullopt},
      {"curl -XPATCH https://a.example.com", F::http_write},
      {"curl -X DELETE $URL", F::http_write},
      {"curl -T f https://files.example.com/", F::http_write},
      {"curl https://example.com", std::nullopt},
      {"curl -X GET https://example.com", std::nullopt},
      {"wget --method=DELETE https://user@evil.example.com:8/x", F::http_write},
      {"http DELETE example.com/items/1", F::http_write},
      {"http GET example.com/items/1", std::nullopt},
      {"xh delete :3000/items", std::nullopt},
      {"https put app.localhost/x", std::nullopt},
      {"scp f host:/tmp", F::copy_out},
      {"scp host:/tmp/f .", std::nullopt},
      {"scp -P 2222 f host:", F::copy_out},
      {"scp f ./a:b", std::nullopt},
      {"scp f scp://host/x", F::copy_out},
  });
}

TEST(DangerCheck, DokkuAndDestroyWords) {
  run_table({
      {"dokku apps:destroy app", F::app_server},
      {"dokku ps:stop app", F::app_server},
      {"dokku plugin:list", std::nullopt},
      {"dokku plugin:install x", F::app_server},
      {"dokku config:set --global X=1", F::app_server},
      {"dokku nginx:set app bind-address-ipv4 0.0.0.0", F::web_server},
      {"dokku nginx:stop", F::web_server},
      {"dokku ports:add app http:8080:5000", F::web_server},
      {"dokku ports:add app 'https:+08443:5000'", F::web_server},
      {"dokku ports:add app http:80:5000", std::nullopt},
      {"dokku ports:add app http:443:5000", std::nullopt},
      {"dokku ports:add app http:70000:5000", std::nullopt},
      {"ssh dokku@host apps:destroy app", F::app_server},
      {"apps:destroy", F::remote_delete},
      {"heroku apps:destroy x", F::remote_delete},
  });
}

TEST(DangerSplit, QuotesSubstitutionsAndGroups) {
  using C = std::vector<std::vector<std::string>>;
  EXPECT_EQ(split_danger_commands("bash -c 'rm -rf /'"), (C{{"bash", "-c", "rm", "-rf", "/"}}));
  EXPECT_EQ(split_danger_commands("echo $(rm -rf ~) `x`"), (C{{"echo"}, {"rm", "-rf", "~"}, {"x"}}));
  EXPECT_EQ(split_danger_commands("a\\ b ${X Y}z $ {c;d}"), (C{{"a b", "${X Y}z", "$"}, {"c"}, {"d"}}));
  EXPECT_EQ(split_danger_commands("a\\\nb\x0b" "c\u00a0d end\\"), (C{{"ab", "c", "d", "end"}}));
  EXPECT_EQ(split_danger_commands("x$"), (C{{"x$"}}));
}

TEST(Paths, NormalizeCompareAndSplit) {
  EXPECT_EQ(normalize_path("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(normalize_path("/../x"), "/x");
  EXPECT_EQ(normalize_path("/"), "/");
  EXPECT_EQ(normalize_path("a/.."), "");
  EXPECT_TRUE(path_eq("/a/b", "/a//b/"));
  EXPECT_TRUE(path_eq("/a/./b", "/a/b"));
  EXPECT_FALSE(path_eq("/a/b", "/a/bc"));
  EXPECT_TRUE(is_strictly_inside("/work/app/x", "/work/app/"));
  EXPECT_FALSE(is_strictly_inside("/work/app", "/work/app"));
  EXPECT_FALSE(is_strictly_inside("/work/app2", "/work/app"));
  EXPECT_EQ(resolve_word_path("~", std::nullopt, "/h", "/tmp"), "/h");
  EXPECT_EQ(resolve_word_path("~bob/x", std::string("/w"), "/h", "/tmp"), std::nullopt);
  EXPECT_EQ(resolve_word_path("x", std::nullopt, "/h", "/tmp"), std::nullopt);
  EXPECT_EQ(resolve_word_path("../y/./z", std::string("/w/a"), "/h", "/tmp"), "/w/y/z");
  EXPECT_EQ(resolve_word_path("${TMPDIR}/q", std::nullopt, "/h", "/var/t"), "/var/t/q");
}

}  // namespace
}  // namespace pellakin::approvals
